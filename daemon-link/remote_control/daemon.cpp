#include "daemon-link/remote_control/daemon.h"

#include <filesystem>
#include <system_error>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "daemon-link/link.h"
#include "daemon-link/lock.h"
#include "dovek-remote/config.h"
#include "velmora-program/machine_label.h"

namespace dovek_daemon_link::remote_control::daemon {

namespace {

namespace st = dovek_remote::status;
using dovek_daemon_link::DaemonPaths;
using dovek_remote::config::RemoteControl;
using dovek_remote::local::Request;

DaemonPaths daemon_paths(const dovek_config::paths::Paths& settings) { return DaemonPaths::create(settings.root()); }

bool is_connecting(const RelayStatus& s) { return std::holds_alternative<st::Connecting>(s.value); }

// ask_daemon's classification, all of it blocking file and socket work.
RemoteState classify(const dovek_config::paths::Paths& settings, std::chrono::milliseconds timeout) {
  auto saved = RemoteControl::load_enabled(settings);
  if (!saved) return {RemoteState::Unknown{"Remote control's setting is unreadable: " + saved.error().to_string()}};
  const DaemonPaths paths = daemon_paths(settings);
  auto asked = dovek_remote::local::ask(paths.remote_control_socket, Request::Status, timeout);
  if (asked) {
    if (*asked) return {RemoteState::Relay{std::move(**asked)}};
    return {RemoteState::Unknown{std::move(asked->error())}};
  }
  // A daemon that took the request but failed it is told by that failure, as it is.
  if (asked.error().kind != dovek_remote::local::AskError::Kind::Unreachable) {
    return {RemoteState::Unknown{std::move(asked.error().message)}};
  }
  auto pid = read_lock_pid(paths.lock);
  if (!pid || !*pid) {
    std::optional<std::string> name;
    if (*saved) name = (*saved)->name;
    return {RemoteState::DaemonNotRunning{std::move(name)}};
  }
  std::error_code ec;
  if (!std::filesystem::exists(paths.remote_control_socket, ec)) return {RemoteState::DaemonOutdated{}};
  return {RemoteState::Unknown{"The Dovek daemon did not answer."}};
}

std::string unavailable(const DaemonFailure& failure, const DaemonPaths& paths) {
  return daemon_unavailable_message(failure, paths.log);
}

}  // namespace

dovek_async::Async<Answer> ask_socket(DaemonPaths paths, Request request, std::chrono::milliseconds timeout,
                                      dovek_async::Executor pool) {
  auto op = dovek_async::run_blocking(pool, [paths = std::move(paths), request, timeout]() -> Answer {
    auto asked = dovek_remote::local::ask(paths.remote_control_socket, request, timeout);
    // The daemon's own failure message is an answer too: only a lost request is kNoAnswer.
    if (!asked) return std::unexpected(std::string(kNoAnswer));
    return std::move(*asked);
  });
  co_return co_await std::move(op);
}

dovek_async::Async<Answer> apply(DaemonPaths paths, dovek_async::Executor pool) {
  auto op = ask_socket(std::move(paths), Request::Apply, kApplyTimeout, std::move(pool));
  co_return co_await std::move(op);
}

dovek_async::Async<Answer> wait_connected(DaemonPaths paths, dovek_async::Executor pool) {
  auto applied_op = apply(paths, pool);
  Answer last = co_await std::move(applied_op);
  if (!last) co_return last;
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    auto op = ask_socket(paths, Request::Status, kStatusTimeout, pool);
    last = co_await std::move(op);
    if (!last || !is_connecting(*last)) co_return last;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Answer(std::unexpected("Remote control did not connect within " +
                                       std::to_string(kConnectLimit.count()) + " seconds. " + last->sentence()));
    }
    co_await dovek_async::sleep_for(kConnectPoll);
  }
}

dovek_async::Async<RemoteState> ask_daemon(dovek_config::paths::Paths settings, std::chrono::milliseconds timeout,
                                           dovek_async::Executor pool) {
  auto op = dovek_async::run_blocking(
      pool, [settings = std::move(settings), timeout] { return classify(settings, timeout); });
  co_return co_await std::move(op);
}

dovek_async::Async<RemoteState> status(dovek_config::paths::Paths settings, dovek_async::Executor pool) {
  auto op = ask_daemon(std::move(settings), kStatusTimeout, std::move(pool));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<OnOutcome, std::string>> set_on(dovek_config::paths::Paths settings,
                                                                 std::optional<std::string> name, Launch launch,
                                                                 dovek_async::Executor pool) {
  using Result = std::expected<OnOutcome, std::string>;
  auto fail = [](const dovek_remote::Error& e) { return Result(std::unexpected(e.to_string())); };
  auto loaded = RemoteControl::load(settings);
  if (!loaded) co_return fail(loaded.error());
  RemoteControl rc;
  if (!*loaded) {
    auto made = RemoteControl::create(name ? *name : velmora_program::machine_label());
    if (!made) co_return fail(made.error());
    rc = std::move(*made);
  } else {
    rc = std::move(**loaded);
    if (name) {
      auto checked = dovek_remote::config::checked_name(*name);
      if (!checked) co_return fail(checked.error());
      rc.name = std::move(*checked);
    }
  }
  rc.enabled = true;
  if (auto saved = rc.save(settings); !saved) co_return fail(saved.error());

  const DaemonPaths paths = daemon_paths(settings);
  // A machine the relay removed gets a new identity for each removal. Only an identity this run
  // saved or read is replaced: one renewed by somebody else meanwhile is told as it is.
  for (;;) {
    clear_stop_marker(paths.stop_marker);
    DaemonLink link(paths, std::nullopt, launch);
    auto ensure = link.ensure_current_quietly();
    auto connection = co_await std::move(ensure);
    if (!connection) co_return Result(std::unexpected(unavailable(connection.error(), paths)));
    auto wait = wait_connected(paths, pool);
    auto answer = co_await std::move(wait);
    if (!answer) co_return Result(std::unexpected(std::move(answer.error())));
    const auto& v = answer->value;
    if (std::holds_alternative<st::Removed>(v)) {
      auto renewed = RemoteControl::retire(settings, rc.installation_id);
      if (!renewed) co_return fail(renewed.error());
      if (*renewed) {
        auto reloaded = RemoteControl::load(settings);
        if (!reloaded) co_return fail(reloaded.error());
        if (*reloaded) rc = std::move(**reloaded);
        continue;
      }
    }
    if (std::holds_alternative<st::Off>(v)) {
      co_return OnOutcome{OnOutcome::Kind::NotConnected, "Remote control was turned off meanwhile."};
    }
    if (std::holds_alternative<st::Connected>(v)) co_return OnOutcome{OnOutcome::Kind::Connected, answer->sentence()};
    if (std::holds_alternative<st::SignInNeeded>(v))
      co_return OnOutcome{OnOutcome::Kind::SignInNeeded, answer->sentence()};
    co_return OnOutcome{OnOutcome::Kind::NotConnected, answer->sentence()};
  }
}

dovek_async::Async<std::expected<std::string, std::string>> set_off(dovek_config::paths::Paths settings, Launch launch,
                                                                    dovek_async::Executor pool) {
  using Result = std::expected<std::string, std::string>;
  const std::string off = "Remote control is off.";
  if (auto turned = RemoteControl::turn_off(settings); !turned)
    co_return Result(std::unexpected(turned.error().to_string()));
  const DaemonPaths paths = daemon_paths(settings);
  auto pid = read_lock_pid(paths.lock);
  if (!pid || !*pid) co_return off;
  DaemonLink link(paths, std::nullopt, std::move(launch));
  auto ensure = link.ensure_current_quietly();
  auto connection = co_await std::move(ensure);
  if (!connection) {
    co_return Result(std::unexpected(
        "Remote control is set off, but the Dovek daemon keeps serving your devices until it restarts: " +
        unavailable(connection.error(), paths)));
  }
  auto applied_op = apply(paths, pool);
  auto applied = co_await std::move(applied_op);
  if (!applied) co_return Result(std::unexpected(std::move(applied.error())));
  if (std::holds_alternative<st::Off>(applied->value)) co_return off;
  co_return Result(std::unexpected(applied->sentence()));
}

}  // namespace dovek_daemon_link::remote_control::daemon
