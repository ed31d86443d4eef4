/*
 * Carries out the toolchain subcommands against a store under the state root and turns their
 * results into text, JSON or an exit status. Installing and running are asynchronous and go
 * through run_cancellable, which races the work against a signal watcher; status and prune are
 * plain calls on the store. Errors from the toolchain library become command-line errors on the
 * way out.
 */
#include "dovek-cli/toolchain_command.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "async/race.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "dovek-toolchain/install.h"
#include "dovek-toolchain/run.h"
#include "dovek-toolchain/store.h"
#include "formats/record.h"
#include "velmora-program/exec_lines.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::toolchain {

// Only state is present in every case. The other fields are optional, so an absent toolchain
// leaves them unset and they drop out of the JSON.
struct StatusJson {
  std::string state;
  std::optional<std::string> revision;
  std::optional<bool> development;
  std::optional<std::string> target;
  std::optional<std::string> norv_version;
  std::optional<std::string> node_version;
};

}  // namespace velmora::cmd::toolchain

// The codec macros stand at global scope and name the type by its full path, which is why the
// namespace is closed and reopened around them.
DOVEK_DECLARE_CODEC(velmora::cmd::toolchain::StatusJson);

namespace velmora::cmd::toolchain {

// Ties each JSON key to its member. A field added to StatusJson must be listed here as well, or it
// will not reach the output.
constexpr auto describe(dovek_formats::tag_t<StatusJson>) {
  using namespace dovek_formats;
  return record<StatusJson>("ToolchainStatus", req("state", &StatusJson::state), opt("revision", &StatusJson::revision),
                            opt("development", &StatusJson::development), opt("target", &StatusJson::target),
                            opt("norv_version", &StatusJson::norv_version),
                            opt("node_version", &StatusJson::node_version));
}

}  // namespace velmora::cmd::toolchain

DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::toolchain::StatusJson);

namespace velmora::cmd::toolchain {

using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_toolchain::Error;
using dovek_toolchain::run::ExitStatus;

namespace {

// Escapes quotes and backslashes only, so a"b becomes "a\"b"; other characters, line breaks
// included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Cancels `token` at the first Ctrl-C, until the command ends. A lost terminal or a SIGTERM
// cancels as well: NORV runs in a process group of its own and would otherwise outlive us.
Async<void> cancel_on_interrupt(CancelToken token) {
  auto interrupted = dovek_async::wait_signals({SIGINT, SIGTERM, SIGHUP});
  co_await std::move(interrupted);
  token.cancel();
}

// Runs `op` on a runtime of its own with Ctrl-C cancelling `token`.
template <class T>
T run_cancellable(CancelToken token, Async<T> op) {
  dovek_async::Runtime rt(1, 2);
  std::optional<T> result;
  // Both coroutine lambdas capture nothing and take what they need as parameters. Parameters live
  // in the coroutine frame, whereas captures would live in the lambda object and be lost if it
  // went first.
  auto task = [](CancelToken t, Async<T> work, std::optional<T>& out) -> Async<void> {
    auto interrupt = [](CancelToken tk) -> Async<void> {
      auto c = cancel_on_interrupt(tk);
      co_await std::move(c);
      // Stay pending after cancelling: the work ends the race once it has seen the token.
      auto wait = tk.cancelled();
      co_await std::move(wait);
      // A sleep of 8760 hours, a year, stands in for waiting forever.
      auto forever = dovek_async::sleep_for(std::chrono::hours(24 * 365));
      co_await std::move(forever);
    };
    auto done = dovek_async::into(std::move(work), out);
    auto watcher = interrupt(t);
    // The work writes its value to out as it finishes, while the watcher stays pending even after
    // cancelling. The race therefore ends through the work, so an interrupted operation can still
    // wind down and report its own result.
    auto race = dovek_async::first_of(std::move(done), std::move(watcher));
    co_await std::move(race);
  };
  auto t = task(token, std::move(op), result);
  dovek_async::block_on(rt.executor(), std::move(t));
  // Relies on the work having won the race, which is what fills result. A failure of the operation
  // travels inside T.
  return std::move(*result);
}

// Every unsuccessful end becomes 1: a child that exits with 3 still gives 1 here.
int exit_of(const ExitStatus& s) { return s.success() ? 0 : 1; }

[[nodiscard]] velmora_program::CliError toolchain_error(const Error& e) {
  return velmora_program::CliError(e.to_string());
}

}  // namespace

std::string status_json(const std::optional<dovek_toolchain::store::Status>& status) {
  StatusJson j;
  if (!status) {
    j.state = "absent";
  } else {
    // The store's cli_version appears to users as norv_version, here and in status_line.
    j = {.state = "ready",
         .revision = status->revision,
         .development = status->development,
         .target = status->target,
         .norv_version = status->cli_version,
         .node_version = status->node_version};
  }
  return dovek_formats::to_json(j);
}

std::string status_line(const std::optional<dovek_toolchain::store::Status>& status) {
  if (!status) return "Absent";
  return "Ready { revision: " + quoted(status->revision) +
         ", development: " + (status->development ? "true" : "false") + ", target: " + quoted(status->target) +
         ", norv_version: " + quoted(status->cli_version) + ", node_version: " + quoted(status->node_version) + " }";
}

std::expected<int, velmora_program::CliError> run(const std::filesystem::path& state_root,
                                                  const velmora_program::ToolchainCommand& command, std::FILE* out,
                                                  std::FILE* err) {
  const dovek_toolchain::store::Store store(state_root / "toolchains");
  // The same token must go to the operation and to run_cancellable. With two separate tokens,
  // Ctrl-C would cancel one that the work never looks at.
  CancelToken token;
  if (auto* s = std::get_if<velmora_program::ToolchainCommand::Setup>(&command.value)) {
    std::fputs("Preparing the pinned NORV toolchain\u2026\n", err);
    auto r = run_cancellable(token, dovek_toolchain::install::install_from_manifest(store, s->manifest, s->sha256,
                                                                                    s->allow_development, token));
    if (!r) return std::unexpected(toolchain_error(r.error()));
    velmora_program::standard_output::put(out, "NORV toolchain ready: " + *r + "\n");
    return 0;
  }
  if (auto* s = std::get_if<velmora_program::ToolchainCommand::Status>(&command.value)) {
    auto st = store.status();
    if (!st) return std::unexpected(toolchain_error(st.error()));
    // Having no toolchain selected is a normal answer, not an error: st then holds an empty
    // optional, both forms report it as absent, and the exit status is 0.
    std::string line = s->json ? status_json(*st) : status_line(*st);
    velmora_program::standard_output::put(out, line + "\n");
    return 0;
  }
  if (auto* r = std::get_if<velmora_program::ToolchainCommand::Run>(&command.value)) {
    auto status = run_cancellable(token, dovek_toolchain::run::run_selected(store, r->args, token));
    if (!status) return std::unexpected(toolchain_error(status.error()));
    return exit_of(*status);
  }
  if (auto* h = std::get_if<velmora_program::ToolchainCommand::HostRun>(&command.value)) {
    auto exe = velmora_program::exec_lines::current_executable();
    if (!exe) return std::unexpected(exe.error());
    // Uses the store named in the command, not the one built from the state root above, and passes
    // on the path of the running program.
    auto status = run_cancellable(token, dovek_toolchain::run::host_run(*exe, h->store, h->args, token));
    if (!status) return std::unexpected(toolchain_error(status.error()));
    return exit_of(*status);
  }
  // Whatever no branch above has taken ends up here and prunes, so a new subcommand needs its own
  // branch before this line.
  auto removed = store.prune();
  if (!removed) return std::unexpected(toolchain_error(removed.error()));
  velmora_program::standard_output::put(out,
                                        "Removed " + std::to_string(removed->size()) + " unused toolchain versions.\n");
  return 0;
}

}  // namespace velmora::cmd::toolchain
