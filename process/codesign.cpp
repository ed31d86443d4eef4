/*
 * Runs a checker program to its end and turns how that went into success or a Refusal. An
 * unavailable check is refused before anything is spawned. Otherwise the order is spawn, read
 * standard error, close that pipe, wait, and the exit status alone then decides between acceptance
 * and Rejected.
 */
#include "process/codesign.h"

#include "env/environment.h"
#include "fs/file.h"
#include "process/child.h"
#include "text/utf8.h"

namespace dovek_process::codesign {

namespace {

using dovek_fs::io::IoError;

// What is kept of codesign's diagnostics; a child that says more gets a broken pipe.
constexpr uint64_t kDiagnosticsKept = 64 * 1024;

}  // namespace

IoError unavailable_error() { return IoError::custom(dovek_fs::io::ErrorKind::Unsupported, kUnavailable); }

std::expected<void, Refusal> verify(const std::vector<std::string>& args, const Checker& checker) {
  if (checker.check == SignatureCheck::Unavailable) return std::unexpected(Refusal{});
  Spec spec;
  spec.program = checker.program;
  spec.args = args;
  spec.env = dovek_env::Environment({}, std::nullopt);
  spec.in = Stream::Null;
  spec.out = Stream::Null;
  spec.err = Stream::Pipe;
  spec.own_process_group = true;
  spec.on_drop = OnDrop::KillGroup;
  auto child = spawn(spec);
  if (!child) return std::unexpected(Refusal{.kind = Refusal::Kind::Start, .error = child.error()});
  // The pipe is read up to the cap and then closed before the wait: a child with more than 65536
  // bytes to say would otherwise block on a full pipe and never exit.
  auto said = dovek_fs::file::read_at_most((*child)->err, kDiagnosticsKept);
  (*child)->err = dovek_fs::file::Fd();
  int status = (*child)->wait();
  if (status == -1)
    return std::unexpected(Refusal{.kind = Refusal::Kind::Wait, .error = IoError::from_errno((*child)->wait_error())});
  if (ExitStatus{status}.success()) return {};
  // A failed read does not change the verdict, it only leaves the diagnostics empty.
  std::string diagnostics = said ? std::string(dovek_text::trim_white_space(dovek_text::lossy_utf8(*said))) : "";
  return std::unexpected(
      Refusal{.kind = Refusal::Kind::Rejected, .error = unavailable_error(), .diagnostics = std::move(diagnostics)});
}

}  // namespace dovek_process::codesign
