/*
 * Runs the programs of a leased toolchain as child processes, either capturing their output under
 * limits or letting them use the caller's streams. The probe goes through capture one program at a
 * time and stops at the first failure. The two run entry points obtain a lease, hold it in their
 * own coroutine frame and lend it to the shared runner, so the lease lasts until the child has
 * ended. Waits for a child are raced against the cancel token, and a child that loses the race is
 * killed and reaped before the error is returned.
 */
#include "dovek-toolchain/run.h"

#include <signal.h>

#include <map>
#include <memory>

#include "async/race.h"
#include "async/task.h"
#include "dovek-toolchain/host.h"
#include "dovek-toolchain/manifest.h"
#include "dovek-toolchain/store.h"
#include "env/environment.h"
#include "fs/file.h"
#include "process/pipes.h"
#include "text/utf8.h"

namespace dovek_toolchain::run {

using dovek_async::Async;
using dovek_process::Child;

namespace {

// Output of exactly this many bytes is accepted.
constexpr size_t kCaptureLimit = 65536;
// Covers reading the output and waiting for the exit, but not starting the program, which is
// finished before the timer is made.
constexpr auto kCaptureTime = std::chrono::seconds(15);

// Starts `cmd`. `capture`: standard input and error on the null device, output to a pipe;
// otherwise all three inherited.
[[nodiscard]] std::expected<std::shared_ptr<Child>, Error> start(const Command& cmd, bool capture,
                                                                 const dovek_env::Environment* base) {
  std::map<std::string, std::string, std::less<>> vars;
  if (base) vars = base->variables();
  else vars = dovek_env::Environment::capture().variables();
  // Applied over the base, so the command's values win. An entry without a value removes the
  // variable: this is how run_norv takes an inherited NORV_API_KEY away from the child.
  for (const auto& [k, v] : cmd.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  dovek_process::Spec spec;
  spec.program = cmd.program;
  spec.args = cmd.args;
  spec.env = dovek_env::Environment(std::move(vars), std::nullopt);
  spec.cwd = cmd.cwd;
  using dovek_process::Stream;
  // With the null device as input, a captured program reads end of file at once and cannot wait
  // for someone to type.
  spec.in = capture ? Stream::Null : Stream::Inherit;
  spec.out = capture ? Stream::Pipe : Stream::Inherit;
  spec.err = capture ? Stream::Null : Stream::Inherit;
  spec.own_process_group = cmd.own_process_group;
  // A dropped child is killed alone, never its group; one without kill-on-drop runs on.
  spec.on_drop = cmd.kill_on_drop ? dovek_process::OnDrop::Kill : dovek_process::OnDrop::Leave;
  auto child = dovek_process::spawn(spec);
  if (!child) return std::unexpected(Error::io(child.error()));
  // Shared because the coroutine waiting for the exit and the caller that may have to kill the
  // child both hold it.
  return std::shared_ptr<Child>(std::move(*child));
}

// Waits for the child's exit; a failed wait is an I/O error.
[[nodiscard]] Async<std::expected<ExitStatus, Error>> wait_reaped(std::shared_ptr<Child> child) {
  auto wait = dovek_process::wait_exit(child);
  int status = co_await std::move(wait);
  // A status of -1 counts as a failed wait only when the child has no recorded status either.
  if (status == -1 && !child->status())
    co_return std::unexpected(Error::io(dovek_fs::io::IoError::from_errno(child->wait_error())));
  co_return ExitStatus{status};
}

// Kills the child's group and the child, then reaps it; failures are ignored.
Async<void> kill_and_reap(std::shared_ptr<Child> child) {
  // Once a child is reaped the system may give its process id to another process, so no signal is
  // sent after that.
  if (child->reaped()) co_return;
  child->kill();
  // Waiting after the kill collects the exit status, so no zombie is left.
  auto wait = dovek_process::wait_exit(child);
  co_await std::move(wait);
}

// Both references point into the caller's frame and must outlive this coroutine. The result stays
// empty until the work ends, which is how the caller recognises a timeout.
Async<void> capture_work(std::shared_ptr<Child> child, std::string& out,
                         std::optional<std::expected<void, Error>>& result) {
  // One byte beyond the limit is requested to tell a full output from an excessive one: 65,536
  // bytes pass, 65,537 are refused below.
  auto read = dovek_process::read_to_end(child->out, out, kCaptureLimit + 1);
  auto r = co_await std::move(read);
  child->out = dovek_fs::file::Fd();
  if (!r) {
    result = std::unexpected(Error::io(r.error()));
    co_return;
  }
  // Returns without waiting for the exit, since the program may still be writing. The caller kills
  // it on this error.
  if (out.size() > kCaptureLimit) {
    result = std::unexpected(Error(Error::Probe{}));
    co_return;
  }
  // End of output does not mean success, so the exit status is needed before the bytes count as
  // valid.
  auto wait = wait_reaped(child);
  auto status = co_await std::move(wait);
  if (!status) result = std::unexpected(status.error());
  else if (!status->success()) result = std::unexpected(Error(Error::Probe{}));
  else result = std::expected<void, Error>{};
}

}  // namespace

Command signature_command(const std::filesystem::path& dir, const dovek_process::codesign::Checker& codesign) {
  Command c;
  c.program = codesign.program;
  // The equals sign makes codesign read the requirement from the argument itself and not from a
  // file of that name.
  c.args = {"--verify", "--strict", "-R",
            "=anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
            (dir / "norv/bin/norv").native()};
  c.own_process_group = true;
  c.kill_on_drop = true;
  return c;
}

Async<std::expected<std::string, Error>> capture_stdout(Command command, CancelToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));
  // The program's start looks it up in the file system: on the blocking pool, as other file work.
  auto starting = dovek_async::run_off_loop([&command] { return start(command, /*capture=*/true, /*base=*/nullptr); });
  // The closure refers to the command in this coroutine's frame, so the start has to finish before
  // the function can return.
  auto child = co_await std::move(starting);
  if (!child) co_return std::unexpected(child.error());
  // Declared before the work that writes to them by reference.
  std::string out;
  std::optional<std::expected<void, Error>> result;
  auto work = capture_work(*child, out, result);
  auto timer = dovek_async::sleep_for(kCaptureTime);
  auto bounded = dovek_async::first_of(std::move(work), std::move(timer));
  // The index of the inner race is dropped, because an empty result already says that the timer
  // won. The lambda captures nothing, so its coroutine does not depend on the lambda object.
  auto bounded_void = [](Async<size_t> op) -> Async<void> { co_await std::move(op); };
  auto cancelled = cancel.cancelled();
  auto race = dovek_async::first_of(bounded_void(std::move(bounded)), std::move(cancelled));
  size_t winner = co_await std::move(race);
  // Stands when cancellation wins. Otherwise it is replaced: no result means the time ran out, a
  // failed one passes its error on, and a good one hands over the output.
  std::expected<std::string, Error> r = std::unexpected(Error(Error::Cancelled{}));
  if (winner == 0) {
    if (!result) r = std::unexpected(Error(Error::Probe{}));
    else if (!*result) r = std::unexpected(result->error());
    else r = std::move(out);
  }
  // Covers timeout, cancellation, excess output and read errors alike, and returns only after the
  // wait has ended.
  if (!r) {
    auto kill = kill_and_reap(*child);
    co_await std::move(kill);
  }
  co_return r;
}

Async<std::expected<ExitStatus, Error>> run_norv(const store::Lease& lease, std::vector<std::string> args,
                                                 bool own_process_group, CancelToken cancel,
                                                 const dovek_env::Environment* base) {
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));
  Command cmd;
  cmd.program = lease.dir / "norv/bin/norv";
  if (auto r = lease.environment(cmd); !r) co_return std::unexpected(r.error());
  cmd.own_process_group = own_process_group;
  // Comes after the lease has filled in the environment, so the removal wins over whatever was set
  // under these names. With a group of its own the child keeps both variables.
  if (!own_process_group) {
    cmd.env["NORV_API_KEY"] = std::nullopt;
    cmd.env["NORV_SESSION_TOKEN"] = std::nullopt;
  }
  cmd.args = std::move(args);
  auto child = start(cmd, /*capture=*/false, base);
  if (!child) co_return std::unexpected(child.error());
  std::optional<std::expected<ExitStatus, Error>> exit;
  auto exited = dovek_async::into(wait_reaped(*child), exit);
  auto cancelled = cancel.cancelled();
  auto race = dovek_async::first_of(std::move(exited), std::move(cancelled));
  size_t winner = co_await std::move(race);
  if (winner == 0) co_return std::move(*exit);
  // Without its own group the child shares the caller's, and a signal to that group would hit the
  // caller as well. Only the process itself is killed then.
  if (own_process_group) {
    auto kill = kill_and_reap(*child);
    co_await std::move(kill);
  } else {
    (*child)->signal_process(SIGKILL);
    auto wait = dovek_process::wait_exit(*child);
    co_await std::move(wait);
  }
  co_return std::unexpected(Error(Error::Cancelled{}));
}

Async<std::expected<void, Error>> probe_toolchain(const store::Lease& lease, CancelToken cancel,
                                                  dovek_process::codesign::Checker codesign) {
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));
  // The signature is checked before any program of the toolchain is started. Where checking is
  // unavailable, a release toolchain fails and the check is not skipped.
  if (!lease.manifest.development) {
    if (codesign.check == dovek_process::codesign::SignatureCheck::Unavailable)
      co_return std::unexpected(Error::io(dovek_process::codesign::unavailable_error()));
    auto capture = capture_stdout(signature_command(lease.dir, codesign), cancel);
    auto verified = co_await std::move(capture);
    if (!verified) co_return std::unexpected(verified.error());
  }
  Command caps;
  caps.program = lease.dir / "norv/bin/norv";
  if (auto r = lease.environment(caps); !r) co_return std::unexpected(r.error());
  caps.own_process_group = true;
  caps.args = {"capabilities"};
  auto capture = capture_stdout(std::move(caps), cancel);
  auto report = co_await std::move(capture);
  if (!report) co_return std::unexpected(report.error());
  auto decoded = manifest::parse_capabilities(*report);
  if (!decoded) co_return std::unexpected(decoded.error());
  // Compares every field, and the features in order, so the same names in another order do not
  // match.
  if (!(*decoded == lease.manifest.norv)) co_return std::unexpected(Error(Error::Probe{}));
  const std::pair<const char*, const std::string*> versions[] = {{"node/bin/node", &lease.manifest.node_version},
                                                                 {"node/bin/npm", &lease.manifest.npm_version}};
  for (const auto& [program, expected] : versions) {
    Command c;
    c.program = lease.dir / program;
    if (auto r = lease.environment(c); !r) co_return std::unexpected(r.error());
    c.own_process_group = true;
    c.cwd = lease.dir;
    c.args = {"--version"};
    auto capture = capture_stdout(std::move(c), cancel);
    auto out = co_await std::move(capture);
    if (!out) co_return std::unexpected(out.error());
    // Surrounding whitespace is ignored but nothing else: "v22.1.0" with a newline matches
    // "v22.1.0", while "22.1.0" does not.
    if (!dovek_text::is_valid_utf8(*out) || dovek_text::trim_white_space(*out) != *expected)
      co_return std::unexpected(Error(Error::Probe{}));
  }
  co_return std::expected<void, Error>{};
}

Async<std::expected<ExitStatus, Error>> run_selected(const store::Store& store, std::vector<std::string> args,
                                                     CancelToken cancel) {
  // The lease is kept here until the run ends, because run_norv only borrows it.
  auto lease = store.selected();
  if (!lease) co_return std::unexpected(lease.error());
  auto run = run_norv(*lease, std::move(args), /*own_process_group=*/true, std::move(cancel));
  auto status = co_await std::move(run);
  co_return status;
}

// Only the leading words are checked, so dev with further arguments is admitted, while visualize
// alone is not. Help is admitted only with nothing after it.
bool host_run_admits(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  if (first == "dev" || first == "capabilities") return true;
  if (first == "visualize" && args.size() >= 2) {
    const std::string& second = args[1];
    if (second == "init" || second == "inspect" || second == "content" || second == "typecheck" || second == "dev")
      return true;
  }
  if (args.size() == 1 && (first == "--help" || first == "-h")) return true;
  if (args.size() == 2 && first == "visualize" && (args[1] == "--help" || args[1] == "-h")) return true;
  return false;
}

Async<std::expected<ExitStatus, Error>> host_run(std::filesystem::path exe, std::filesystem::path store,
                                                 std::vector<std::string> args, CancelToken cancel) {
  auto host = std::make_shared<host::Host>(std::move(exe), std::move(store));
  // Leasing comes before the argument check, so a toolchain that cannot be leased is reported even
  // for arguments that would be refused.
  auto leasing = host->lease_bundled_toolchain(cancel);
  auto lease = co_await std::move(leasing);
  if (!lease) co_return std::unexpected(lease.error());
  if (!host_run_admits(args)) co_return std::unexpected(Error(Error::CredentialsUnavailable{}));
  auto run = run_norv(**lease, std::move(args), /*own_process_group=*/false, std::move(cancel));
  auto status = co_await std::move(run);
  co_return status;
}

}  // namespace dovek_toolchain::run
