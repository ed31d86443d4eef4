#include "dovek-tools/workspace/canvas/manager.h"

#include <sys/stat.h>

#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-tools/blocking.h"
#include "dovek-tools/workspace/canvas/library.h"
#include "dovek-tools/workspace/shell_process/line_channel.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_tools::canvas {

namespace fs = std::filesystem;
using dovek_execution_contracts::cancel::CancelToken;
using shell_process::RunResult;
using shell_process::ShellRunState;

namespace {

using Opened = std::expected<protocol::Identity, CanvasError>;

constexpr size_t kInspectLines = 2;
constexpr size_t kDevLines = 32;
constexpr uint64_t kPollWindowMs = 250;

CanvasError error_of(auto kind) { return CanvasError{kind}; }

// A stop that found the process gone counts as done.
bool stopped_or_gone(const RunResult& r) {
  if (r) return true;
  return std::holds_alternative<shell_process::types::ShellProcessError::UnknownProcess>(r.error().value) ||
         std::holds_alternative<shell_process::types::ShellProcessError::AlreadyFinished>(r.error().value);
}

enum class LineRead { Line, Cancelled, Timeout };

// The next line into `line` (none at the end of the lines), unless the cancel or the deadline
// comes first. One wait for the three, taking nothing: a line that comes as another wins stays.
dovek_async::Async<LineRead> next_line(const shell_process::StructuredLineReceiver& lines, const CancelToken& cancel,
                                       dovek_async::SteadyClock::time_point deadline,
                                       std::optional<std::string>& line) {
  auto waiting = dovek_async::first_ready({cancel.readiness(), lines.readiness()}, deadline);
  switch (co_await std::move(waiting)) {
    case 0:
      co_return LineRead::Cancelled;
    case 1:
      break;
    default:
      co_return LineRead::Timeout;
  }
  auto receiving = lines.receive();
  line = co_await std::move(receiving);
  co_return LineRead::Line;
}

// What the inspect command comes to once its one line was read: that line once it ended well.
dovek_async::Async<void> finish_inspect(std::shared_ptr<shell_process::ShellProcessManager> shell,
                                        shell_process::ShellRunOutput report, std::string first, fs::path folder,
                                        std::shared_ptr<std::optional<Opened>> out) {
  for (;;) {
    switch (report.state.kind) {
      case ShellRunState::Running: {
        auto polling = shell->poll(report.process_id, kPollWindowMs, CancelToken{}, std::nullopt);
        auto polled = co_await std::move(polling);
        if (!polled) {
          *out = std::unexpected(error_of(CanvasError::StartFailed{}));
          co_return;
        }
        report = std::move(*polled);
        continue;
      }
      case ShellRunState::Exited:
        if (!report.success) {
          *out = std::unexpected(error_of(CanvasError::StartFailed{}));
          co_return;
        }
        break;
      case ShellRunState::DeadlineExceeded:
      case ShellRunState::CancelledByUser:
      case ShellRunState::PollCancelled:
        *out = std::unexpected(error_of(CanvasError::StartFailed{}));
        co_return;
      case ShellRunState::StoppedByUser:
      case ShellRunState::WriteWaitCancelled:
        break;
    }
    break;
  }
  *out = protocol::metadata(first, folder);
}

// Whether a server launch may go on to wait for its announcement.
bool dev_launch_continues(const shell_process::ShellRunOutput& report) {
  switch (report.state.kind) {
    case ShellRunState::Exited:
      return report.success;
    case ShellRunState::DeadlineExceeded:
    case ShellRunState::CancelledByUser:
      return false;
    default:
      return true;
  }
}

dovek_async::Async<Opened> inspect(const CanvasManager& manager, const fs::path& folder, CancelToken cancel) {
  // The command's own limit is the phase's: counted from the spawn, it ends an inspect that never
  // exits before the phase's deadline below, counted from the launch's return, so that what the
  // command printed decides (nothing: no metadata; its line: a failed start). The phase's
  // deadline is for a command that outlives its own limit.
  const auto inspect_limit = std::chrono::ceil<std::chrono::seconds>(manager.limits().inspect);
  auto request = manager.command(folder, "inspect", cancel, static_cast<uint64_t>(inspect_limit.count()));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto [tx, rx] = shell_process::structured_line_channel(kInspectLines);
  request->structured_stdout = std::move(tx);
  auto lines = std::make_shared<shell_process::StructuredLineReceiver>(std::move(rx));
  const auto& shell = manager.shell();
  auto launching = shell->launch_unless_cancelled(std::move(*request));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(error_of(CanvasError::StartFailed{}));
  const uint64_t process_id = launched->process_id;

  auto out = std::make_shared<std::optional<Opened>>();
  std::optional<size_t> which;
  const auto deadline = dovek_async::SteadyClock::now() + manager.limits().inspect;
  // The output's one line, then its end.
  std::optional<std::string> first, second;
  LineRead read = LineRead::Cancelled;
  if (!cancel.is_cancelled()) {
    auto reading = next_line(*lines, cancel, deadline, first);
    read = co_await std::move(reading);
  }
  if (read == LineRead::Line && first) {
    auto reading = next_line(*lines, cancel, deadline, second);
    read = co_await std::move(reading);
  }
  if (read == LineRead::Cancelled) {
    which = 0;
  } else if (read == LineRead::Timeout) {
    *out = std::unexpected(error_of(CanvasError::Timeout{}));
    which = 1;
  } else if (!first || second) {
    *out = std::unexpected(error_of(CanvasError::InvalidMetadata{}));
    which = 1;
  } else {
    auto reading = dovek_async::first_of(finish_inspect(shell, std::move(*launched), std::move(*first), folder, out),
                                         dovek_async::sleep_until(deadline));
    auto bounded = [](dovek_async::Async<size_t> race,
                      std::shared_ptr<std::optional<Opened>> out) -> dovek_async::Async<void> {
      if (co_await std::move(race) == 1) *out = std::unexpected(error_of(CanvasError::Timeout{}));
    };
    auto racing = dovek_async::first_of(cancel.cancelled(), bounded(std::move(reading), out));
    which = co_await std::move(racing);
  }
  Opened result = which == 0 || !*out ? Opened(std::unexpected(error_of(CanvasError::Cancelled{}))) : std::move(**out);
  if (!result) {
    auto stopping = shell->stop_process(process_id);
    (void)co_await std::move(stopping);
  }
  co_return result;
}

}  // namespace

CanvasError canvas_error(CanvasRecordError e) {
  if (e.message == kUnsupportedMetadata) return CanvasError{CanvasError::InvalidMetadata{}};
  if (e.message == kForeignIdentity) return CanvasError{CanvasError::ChangedIdentity{}};
  if (e.message == kCouldNotStart) return CanvasError{CanvasError::StartFailed{}};
  return CanvasError{CanvasError::Dependency{std::move(e.message)}};
}

std::expected<std::string, CanvasError> CanvasManager::launcher() const {
  if (norv_command_) return *norv_command_;
  auto host = shell_ ? shell_->norv() : nullptr;
  if (!host) return std::unexpected(canvas_error(spawn_failed(kMissingNorvBundle)));
  auto script = host->launcher();
  if (!script) return std::unexpected(canvas_error(spawn_failed(script.error())));
  // The command line is text: a launcher path with other bytes would name another file.
  if (!dovek_text::is_valid_utf8(script->native()))
    return std::unexpected(canvas_error(spawn_failed(kLauncherNotText)));
  return script->native();
}

std::expected<shell_process::LaunchRequest, CanvasError> CanvasManager::command(
    const fs::path& cwd, std::string_view subcommand, CancelToken cancel, std::optional<uint64_t> timeout_secs) const {
  auto word = launcher();
  if (!word) return std::unexpected(std::move(word.error()));
  auto line = norv_visualize_line(*word, {std::string(subcommand), "."});
  if (!line) return std::unexpected(canvas_error(std::move(line.error())));
  shell_process::LaunchRequest request;
  request.command = std::move(*line);
  request.timeout_secs = timeout_secs;
  request.cwd = cwd;
  request.cancel = std::move(cancel);
  request.yield_ms = kPollWindowMs;
  request.writable_stdin = false;
  return request;
}

dovek_async::Async<std::optional<CanvasError>> file_work(const registry::BlockingPost& blocking,
                                                         std::function<std::optional<CanvasError>()> work) {
  auto answer = std::make_shared<std::optional<CanvasError>>();
  auto running = blocking::run(blocking, "canvas-files", [answer, work = std::move(work)] { *answer = work(); });
  if (auto failed = co_await std::move(running)) co_return CanvasError{CanvasError::Dependency{std::move(*failed)}};
  co_return std::move(*answer);
}

dovek_async::Async<std::expected<void, CanvasError>> prepare_toolchain(const CanvasManager& manager,
                                                                       CancelToken cancel) {
  auto preparing = shell_process::prepare_toolchain(*manager.shell(), std::move(cancel));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(CanvasError{CanvasError::Dependency{prepared.error().message()}});
  // The launcher is written on the blocking pool, for the commands that follow to find it; a
  // failure is theirs to report, as it always was.
  if (auto host = manager.shell()->norv()) {
    auto writing = host->write_launcher();
    (void)co_await std::move(writing);
  }
  co_return std::expected<void, CanvasError>{};
}

dovek_async::Async<std::expected<void, CanvasError>> start_server(std::shared_ptr<CanvasManager> manager,
                                                                  CancelToken cancel) {
  if (manager->has_fixed_launcher()) co_return std::expected<void, CanvasError>{};
  auto preparing = prepare_toolchain(*manager, std::move(cancel));
  if (auto prepared = co_await std::move(preparing); !prepared) co_return std::unexpected(std::move(prepared.error()));
  if (auto launcher = manager->launcher(); !launcher) co_return std::unexpected(std::move(launcher.error()));
  co_return std::expected<void, CanvasError>{};
}

dovek_async::Async<Opened> run_canvas_command(std::shared_ptr<CanvasManager> manager, path_policy::PathPolicy policy,
                                              fs::path folder, std::optional<std::string> expected_id,
                                              CancelToken cancel, registry::BlockingPost blocking) {
  auto resolved = std::make_shared<fs::path>();
  auto resolving = file_work(blocking, [policy, folder = std::move(folder), resolved]() -> std::optional<CanvasError> {
    auto found = policy.resolve_through_symlinks(folder);
    if (!found) return error_of(CanvasError::OutsideWorkspace{});
    path_policy::record_observed_path(policy.recorder(), *found);
    auto st = dovek_fs::file::status(*found);
    if (!dovek_fs::path::starts_with_components(*found, policy.root()) || !st || !S_ISDIR(st->st_mode))
      return error_of(CanvasError::OutsideWorkspace{});
    *resolved = std::move(*found);
    return std::nullopt;
  });
  if (auto refused = co_await std::move(resolving)) co_return std::unexpected(std::move(*refused));

  if (!manager->has_fixed_launcher()) {
    auto preparing = prepare_toolchain(*manager, cancel);
    if (auto prepared = co_await std::move(preparing); !prepared)
      co_return std::unexpected(std::move(prepared.error()));
  }

  auto inspecting = inspect(*manager, *resolved, cancel);
  auto identity = co_await std::move(inspecting);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (expected_id && *expected_id != identity->id) co_return std::unexpected(error_of(CanvasError::ChangedIdentity{}));

  std::shared_ptr<PreviewWatch> watch;
  {
    // Held through the look-up, a stale server's shutdown and the launch: two opens of one visual
    // never start two servers.
    auto locking = PreviewTable::lock(manager->previews());
    auto table = co_await std::move(locking);
    if (const auto* existing = table.find(identity->id);
        existing && !dovek_fs::path::same_components(existing->canvas.path, identity->path)) {
      auto looking = file_work(blocking, [path = existing->canvas.path]() -> std::optional<CanvasError> {
        auto other = dovek_fs::file::status(path);
        if (other) return error_of(CanvasError::ChangedIdentity{});
        if (other.error().kind() != dovek_fs::io::ErrorKind::NotFound)
          return CanvasError{CanvasError::File{other.error()}};
        return std::nullopt;
      });
      if (auto refused = co_await std::move(looking)) co_return std::unexpected(std::move(*refused));
      if (!existing->state->get().exited()) {
        auto shutting = retirement::shutdown_server(manager, *existing);
        if (auto shut = co_await std::move(shutting); !shut) co_return std::unexpected(std::move(shut.error()));
      }
      table.erase(identity->id);
    }
    if (const auto* running = table.find(identity->id); running && !running->state->get().exited()) {
      watch = running->state;
    } else {
      auto request = manager->command(identity->path, "dev", cancel, std::nullopt);
      if (!request) co_return std::unexpected(std::move(request.error()));
      auto [tx, rx] = shell_process::structured_line_channel(kDevLines);
      request->structured_stdout = std::move(tx);
      auto lines = std::make_shared<shell_process::StructuredLineReceiver>(std::move(rx));
      auto launching = manager->shell()->launch_unless_cancelled(std::move(*request));
      auto launched = co_await std::move(launching);
      if (!launched || !dev_launch_continues(*launched))
        co_return std::unexpected(error_of(CanvasError::StartFailed{}));
      watch = std::make_shared<PreviewWatch>();
      auto ex_op = dovek_async::current_executor();
      auto ex = co_await std::move(ex_op);
      dovek_async::detach(
          ex, protocol::follow_events(std::move(lines), identity->id, watch, manager->shell(), launched->process_id));
      table.insert(identity->id,
                   PreviewProcess{.canvas = *identity, .state = watch, .process_id = launched->process_id});
    }
  }

  const auto deadline = dovek_async::SteadyClock::now() + manager->limits().ready;
  for (;;) {
    const uint64_t seen = watch->version();
    const ProcessState state = watch->get();
    if (state.ready()) co_return std::move(*identity);
    if (state.exited()) co_return std::unexpected(error_of(CanvasError::StartFailed{}));
    if (cancel.is_cancelled()) co_return std::unexpected(error_of(CanvasError::Cancelled{}));
    auto racing = dovek_async::first_of(watch->changed(seen), cancel.cancelled(), dovek_async::sleep_until(deadline));
    const size_t which = co_await std::move(racing);
    if (which == 1) co_return std::unexpected(error_of(CanvasError::Cancelled{}));
    if (which == 2) {
      // A server that never announced itself is not left running.
      auto stopping = stop_preview(manager, identity->id, /*cancel_recovery=*/false);
      if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(std::move(stopped.error()));
      co_return std::unexpected(error_of(CanvasError::Timeout{}));
    }
  }
}

dovek_async::Async<std::optional<ProcessState::Ready>> running_preview(std::shared_ptr<CanvasManager> manager,
                                                                       std::string canvas_id) {
  auto locking = PreviewTable::lock(manager->previews());
  auto table = co_await std::move(locking);
  const auto* preview = table.find(canvas_id);
  if (!preview) co_return std::nullopt;
  auto state = preview->state->get();
  if (const auto* ready = state.ready()) co_return *ready;
  co_return std::nullopt;
}

dovek_async::Async<std::expected<void, CanvasError>> stop_preview(std::shared_ptr<CanvasManager> manager,
                                                                  std::string canvas_id, bool cancel_recovery) {
  auto locking = PreviewTable::lock(manager->previews());
  auto table = co_await std::move(locking);
  if (cancel_recovery) {
    auto cancelling = manager->cancel_recovery(canvas_id);
    if (auto cancelled = co_await std::move(cancelling); !cancelled)
      co_return std::unexpected(std::move(cancelled.error()));
  }
  const auto* preview = table.find(canvas_id);
  if (!preview) co_return std::expected<void, CanvasError>{};
  const uint64_t process_id = preview->process_id;
  // The entry goes also when its stop fails: its process is no preview any more.
  table.erase(canvas_id);
  auto stopping = manager->shell()->stop_process(process_id);
  if (!stopped_or_gone(co_await std::move(stopping))) co_return std::unexpected(error_of(CanvasError::StartFailed{}));
  co_return std::expected<void, CanvasError>{};
}

dovek_async::Async<std::expected<void, CanvasError>> stop_all(std::shared_ptr<CanvasManager> manager) {
  auto locking = PreviewTable::lock(manager->previews());
  auto table = co_await std::move(locking);
  auto cancelling = manager->cancel_recovery(std::nullopt);
  if (auto cancelled = co_await std::move(cancelling); !cancelled)
    co_return std::unexpected(std::move(cancelled.error()));
  for (const auto& [canvas_id, process_id] : table.entries()) {
    auto stopping = manager->shell()->stop_process(process_id);
    if (!stopped_or_gone(co_await std::move(stopping))) co_return std::unexpected(error_of(CanvasError::StartFailed{}));
  }
  table.clear();
  co_return std::expected<void, CanvasError>{};
}

}  // namespace dovek_tools::canvas

namespace dovek_tools::canvas::library {

dovek_async::Async<std::expected<protocol::Identity, CanvasError>> Library::open(
    Item item, CancelToken cancel, registry::BlockingPost blocking) const {
  auto policy = std::make_shared<std::optional<path_policy::PathPolicy>>();
  auto checking =
      file_work(blocking, [self = shared_from_this(), path = item.path, policy]() -> std::optional<CanvasError> {
        auto root_dir = self->root(false);
        if (!root_dir) return std::move(root_dir.error());
        auto canonical_root = dovek_fs::file::real_path(*root_dir);
        if (!canonical_root) return CanvasError{CanvasError::File{canonical_root.error()}};
        auto canonical = dovek_fs::file::real_path(path);
        if (!canonical) return CanvasError{CanvasError::File{canonical.error()}};
        auto parent = dovek_fs::path::parent(*canonical);
        if (!dovek_fs::path::file_name(*canonical) || !parent ||
            !dovek_fs::path::same_components(*parent, *canonical_root))
          return CanvasError{CanvasError::OutsideWorkspace{}};
        auto made = path_policy::PathPolicy::create(*canonical, std::nullopt);
        if (!made) return CanvasError{CanvasError::OutsideWorkspace{}};
        policy->emplace(std::move(*made));
        return std::nullopt;
      });
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  auto opening =
      run_canvas_command(manager_, std::move(**policy), item.path, item.id, std::move(cancel), std::move(blocking));
  co_return co_await std::move(opening);
}

}  // namespace dovek_tools::canvas::library
