/*
 * Runs a remotely requested update in a separate worker process and reports on it to the asking
 * device. The daemon's side starts the worker, waits for its "ready" line and answers from a
 * record file; the worker updates the program, restarts the daemon and rewrites that record at
 * each stage. The two sides share only the record and a lock file beside it, which the worker
 * holds for its whole run. A record that says Running while the lock is free therefore belongs to
 * a worker that ended without writing its outcome.
 */
#include "dovek-cli/cmd/daemon_update.h"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/race.h"
#include "config/paths.h"
#include "dovek-cli/cmd/update.h"
#include "formats/protobuf.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "log/log.h"
#include "process/child.h"
#include "process/pipes.h"
#include "text/ascii.h"
#include "velmora-program/cli.h"
#include "velmora-program/exec_lines.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::daemon_update {

namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

// The size limit given to read_line for the worker's first line; the expected answer is a single
// short word.
constexpr size_t kLineBuffer = 8192;
constexpr auto kReadyLimit = 10s;

using Step = std::expected<void, std::string>;

// Starts the worker and waits for its first line, "ready"; the worker is reaped by a task of its
// own and never waited for here.
dovek_async::Async<Step> start_worker(const std::filesystem::path& executable, const dovek_env::Environment& env) {
  dovek_process::Spec spec;
  spec.program = executable;
  spec.args = {"daemon-update-worker"};
  spec.env = env;
  spec.in = dovek_process::Stream::Null;
  spec.out = dovek_process::Stream::Pipe;
  spec.err = dovek_process::Stream::Null;
  // The worker restarts the daemon that started it, so it must outlive it: its own process group
  // keeps it clear of signals sent to the daemon's group, and OnDrop::Leave lets it run on once
  // the handle is dropped.
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::Leave;
  auto spawned = dovek_process::spawn(spec);
  if (!spawned) co_return Step(std::unexpected("Could not start the update worker: " + spawned.error().message()));
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);
  if (!child->out) co_return Step(std::unexpected("Missing update worker output"));
  auto ex = co_await dovek_async::current_executor();
  auto out = std::make_shared<dovek_process::PipeReader>(ex, std::move(child->out));
  // The detached task holds its own reference to the child, so the exit is collected even after
  // this function has returned or given up.
  dovek_async::detach(ex, [](std::shared_ptr<dovek_process::Child> c) -> dovek_async::Async<void> {
    (void)co_await dovek_process::wait_exit(std::move(c));
  }(child));

  std::string line;
  // Two layers: the outer is empty while the read has not ended, the inner is empty when it ended
  // well and otherwise holds the error's text.
  std::optional<std::optional<std::string>> read;
  auto race = dovek_async::first_of(dovek_async::into(out->read_line(line, kLineBuffer), read),
                                    dovek_async::sleep_for(kReadyLimit));
  // first_of gives the index of the operation that ended first, so 1 means the ten seconds ran out
  // before a line came.
  if (co_await std::move(race) == 1 || !read) co_return Step(std::unexpected("timed out"));
  if (*read) co_return Step(std::unexpected(**read));
  // Anything but "ready" counts as a failed start, an empty line included.
  if (dovek_text::trim_end_line_breaks(line) != "ready" || line.empty())
    co_return Step(std::unexpected("The update worker could not start"));
  co_return Step();
}

}  // namespace

// With `start` false this only reports the last known operation. With `start` true it first
// launches a worker and then reports in the same way, so the answer already shows the new
// operation.
dovek_async::Async<std::expected<v1::DaemonUpdateResponse, v1::Error>> DaemonUpdateControl::update(bool start) {
  using Out = std::expected<v1::DaemonUpdateResponse, v1::Error>;
  // Held to the end of the call, across the wait for the worker, so that the calls on one control
  // take turns.
  auto locking = mu_.lock();
  auto guard = co_await std::move(locking);
  // The cause goes to the log only; the asking device gets the same fixed text for every failure.
  auto fail = [](const std::string& cause) {
    dovek_log::warn("velmora::cmd::daemon_update", "daemon update control failed", {{"error", cause}});
    return Out(std::unexpected(v1::Error{v1::ErrorCode::Internal, std::string(kFailedAnswer)}));
  };
  // Must come before the lock is tried below: a worker that finds the lock taken assumes that an
  // update is under way and starts none.
  if (start) {
    auto op = start_worker(executable_, env_);
    auto started = co_await std::move(op);
    if (!started) co_return fail(started.error());
  }
  v1::DaemonUpdateResponse answer;
  // The version of this very process, which may lag behind the installed one until the daemon has
  // been restarted.
  answer.running_version = velmora_program::kVersion;

  const auto dir = state_root_ / "update";
  const auto lock_path = dir / "remote-operation.lock";
  const auto file = dir / "remote-operation.pb";
  if (auto made = dovek_fs::atomic::ensure_private_dir(dir); !made) co_return fail(made.error().message());
  if (auto tight = dovek_fs::atomic::ensure_private_file(lock_path); !tight) co_return fail(tight.error().message());
  auto lock_fd = dovek_fs::file::open(lock_path, O_RDWR | O_CREAT, 0600);
  if (!lock_fd) co_return fail(lock_fd.error().message());
  // Does not wait, since a worker may hold the lock for the whole update. Failing to get it is no
  // error here but the sign that a worker is alive.
  auto taken = dovek_fs::lock::lock_fd(*lock_fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  if (!taken) co_return fail(taken.error().message());
  const bool no_worker = *taken;

  if (auto tight = dovek_fs::atomic::ensure_private_file(file); !tight) co_return fail(tight.error().message());
  auto bytes = dovek_fs::file::read_regular_file(file);
  // No record file means that no operation has been recorded yet: the answer then carries the
  // version alone.
  if (!bytes && bytes.error().kind() != dovek_fs::io::ErrorKind::NotFound) co_return fail(bytes.error().message());
  if (bytes) {
    auto operation = dovek_formats::protobuf::decode<v1::DaemonUpdateOperation>(*bytes);
    if (!operation) co_return fail(operation.error().to_string());
    // A decoded state may be a number that this build has no name for; such a record is refused
    // rather than passed on.
    if (!v1::known(operation->state)) co_return fail("Invalid update state");
    // Running, and no worker holds the lock any more: it is gone.
    if (no_worker && operation->state == v1::DaemonUpdateState::Running) {
      // Changed in the answer alone: the file keeps saying Running until the next worker
      // overwrites it, and each later query comes to the same result again.
      operation->state = v1::DaemonUpdateState::Failed;
      operation->message = std::string(kStale);
    }
    answer.operation = std::move(*operation);
  }
  co_return Out(std::move(answer));
}

// Has three outcomes: an error when the lock could not be tried, an empty optional when another
// process holds it, and otherwise the open descriptor. The lock lasts as long as that descriptor,
// so the caller must keep it for as long as it works.
std::expected<std::optional<dovek_fs::file::Fd>, dovek_fs::io::IoError> try_lock_remote_operation(
    const std::filesystem::path& state_root) {
  const auto dir = state_root / "update";
  if (auto made = dovek_fs::atomic::ensure_private_dir(dir); !made) return std::unexpected(made.error());
  const auto path = dir / "remote-operation.lock";
  auto fd = dovek_fs::file::open(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  // The 0600 passed to open applies only to a file it creates; one that already exists keeps its
  // mode, hence this separate step.
  if (auto tight = dovek_fs::atomic::ensure_private_file(path); !tight) return std::unexpected(tight.error());
  auto taken = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::nullopt;
  return std::optional<dovek_fs::file::Fd>(std::move(*fd));
}

// Replaces the record in one step, so a query that reads it without holding the lock sees the
// former record or the new one, never half of each. The "update" folder must exist by then;
// try_lock_remote_operation sees to that.
std::expected<void, dovek_fs::io::IoError> save_remote_operation(const std::filesystem::path& state_root,
                                                                 const v1::DaemonUpdateOperation& operation) {
  auto written = dovek_fs::atomic::atomic_write_private_detailed(state_root / "update" / "remote-operation.pb",
                                                                 dovek_formats::protobuf::encode(operation));
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::string remote_progress_text(const dovek_updater::UpdateProgress& event) {
  // The asking device gets short texts; what an event carries is not shown there.
  namespace p = dovek_updater::progress;
  // One overload for each kind of event: std::visit does not compile if a kind is left without
  // one, so a new kind of progress needs its text here.
  struct Words {
    std::string operator()(const p::Checking&) const { return "Checking for updates\u2026"; }
    std::string operator()(const p::Updating&) const { return "Downloading Velmora\u2026"; }
    std::string operator()(const p::Downloading&) const { return "Downloading Velmora\u2026"; }
    std::string operator()(const p::Verifying&) const { return "Verifying the update\u2026"; }
    std::string operator()(const p::Installing&) const { return "Installing Velmora\u2026"; }
  };
  return std::visit(Words{}, event);
}

// Keeps the operation's id and state and replaces only the message. A failed write is logged and
// the update goes on, as a missed progress text does not affect its outcome.
void persist_progress(const v1::DaemonUpdateOperation& operation, const std::filesystem::path& state_root,
                      const dovek_updater::UpdateProgress& event) {
  v1::DaemonUpdateOperation next;
  next.id = operation.id;
  next.state = operation.state;
  next.message = remote_progress_text(event);
  if (auto ok = save_remote_operation(state_root, next); !ok)
    dovek_log::warn("velmora::cmd::daemon_update", "could not persist update progress",
                    {{"error", ok.error().message()}});
}

namespace {

// The host may have stopped reading: the operation goes on all the same.
void say_ready() { velmora_program::standard_output::put_unchecked(stdout, "ready\n"); }

// The outcome of the update and the daemon restart: the failure's text, or none.
std::optional<std::string> update_and_restart(const dovek_config::paths::Paths& paths,
                                              const dovek_env::Environment& env,
                                              const velmora_program::update_run::Install& install,
                                              v1::DaemonUpdateOperation& record) {
  const auto root = paths.root();
  // Taken before the install, which may replace the program's file; the same path goes to
  // update_daemon afterwards.
  auto exe = velmora_program::exec_lines::current_executable();
  if (!exe) return exe.error().display();
  auto progress = [&](const dovek_updater::UpdateProgress& event) { persist_progress(record, root, event); };
  auto outcome = velmora_program::update_run::run_update(paths, progress, install);
  // UpToDate goes on as well: the installed program may be current while the daemon still runs an
  // older one.
  if (outcome.kind != velmora_program::update_run::OutcomeKind::UpToDate &&
      outcome.kind != velmora_program::update_run::OutcomeKind::Installed)
    return outcome.message;
  // Saved before update_daemon is called, so the device sees why the operation is still Running
  // during what may be a long wait.
  record.message = "Updating the daemon; waiting for running work to finish\u2026";
  if (auto ok = save_remote_operation(root, record); !ok) return ok.error().message();
  if (auto ok = update::update_daemon(*exe, paths, /*quiet=*/true, env); !ok) return ok.error().display();
  return std::nullopt;
}

}  // namespace

// The worker's whole life: take the lock, save a Running record, say "ready", update, save the
// outcome. The lock is held until the return, so the final record is in place before a query can
// find the lock free.
std::expected<int, velmora_program::CliError> run_worker(const dovek_config::paths::Paths& paths,
                                                         const dovek_env::Environment& env,
                                                         const velmora_program::update_run::Install& install) {
  const auto root = paths.root();
  auto lock = try_lock_remote_operation(root);
  if (!lock) return std::unexpected(velmora_program::CliError(lock.error().message()));
  if (!*lock) {
    // The operation under way answers for this request.
    say_ready();
    return 0;
  }
  auto id = dovek_formats::Uuid::v4();
  // Nothing has been saved yet, so ending here leaves the record of the operation before
  // untouched.
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  v1::DaemonUpdateOperation record;
  record.id = id->to_string();
  record.state = v1::DaemonUpdateState::Running;
  record.message = "Checking for updates\u2026";
  if (auto ok = save_remote_operation(root, record); !ok)
    return std::unexpected(velmora_program::CliError(ok.error().message()));
  // Said only once the Running record is saved: the daemon reads the record right after this line
  // and would otherwise answer with the operation before.
  say_ready();

  if (auto failure = update_and_restart(paths, env, install, record)) {
    dovek_log::warn("velmora::cmd::daemon_update", "remote device update failed", {{"error", *failure}});
    record.state = v1::DaemonUpdateState::Failed;
    // Unlike the daemon's own failures, this text does reach the device, as the operation's
    // message.
    record.message = *failure;
  } else {
    record.state = v1::DaemonUpdateState::Succeeded;
    record.message = "Velmora and its daemon are up to date.";
  }
  // If this write fails the record still says Running, and once the lock is gone a query reports
  // the operation as failed, even after a successful update.
  if (auto ok = save_remote_operation(root, record); !ok)
    return std::unexpected(velmora_program::CliError(ok.error().message()));
  return record.state == v1::DaemonUpdateState::Succeeded ? 0 : 1;  // the lock goes with `lock`
}

}  // namespace velmora::cmd::daemon_update
