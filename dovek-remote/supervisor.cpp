#include "dovek-remote/supervisor.h"

#include <exception>
#include <variant>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "log/log.h"

namespace dovek_remote::supervisor {

namespace {

constexpr std::string_view TARGET = "dovek_remote::supervisor";

namespace st = dovek_remote::status;

bool same(const config::RemoteControl& a, const config::RemoteControl& b) {
  return a.installation_id == b.installation_id && a.name == b.name && a.enabled == b.enabled;
}

std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The final status of a serve loop that ended with `error`.
st::RelayStatus ended(const std::string& name, const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Removed:
      return {st::Removed{name}};
    case Error::Kind::SignIn:
      return {st::SignInNeeded{name, error.to_string()}};
    default:
      return {st::Stopped{name, error.to_string()}};
  }
}

dovek_async::Async<void> remote_control_task(std::shared_ptr<host::Host> host, st::StatusSender status,
                                             host::StopSignal stop, std::string name) {
  auto op = host->serve(status, stop);
  auto served = co_await std::move(op);
  // Stopped on request: whoever stopped it publishes what comes next.
  if (served) co_return;
  status->set(ended(name, served.error()));
  dovek_log::emit(dovek_log::Level::Error, TARGET, "remote control stopped", {{"error", served.error().to_string()}});
}

}  // namespace

Supervisor::Supervisor(dovek_config::paths::Paths paths, HostFactory factory, dovek_async::Loop home,
                       dovek_async::Executor blocking)
    : paths_(std::move(paths)),
      factory_(std::move(factory)),
      home_(home),
      blocking_(std::move(blocking)),
      status_(std::make_shared<st::StatusCell>()) {}

std::shared_ptr<Supervisor> Supervisor::create(dovek_config::paths::Paths paths, HostFactory factory,
                                               dovek_async::Loop home, dovek_async::Executor blocking) {
  return std::make_shared<Supervisor>(std::move(paths), std::move(factory), home, std::move(blocking));
}

// Each call below ends before its caller goes on, cancelled or not: `this` outlives it.
dovek_async::Async<st::RelayStatus> Supervisor::status() const {
  auto reading = dovek_async::call(home_, [status = status_] { return status->get(); });
  co_return co_await std::move(reading);
}

dovek_async::Async<std::expected<st::RelayStatus, Error>> Supervisor::apply() {
  auto applying = dovek_async::call(home_, [this] { return apply_at_home(); });
  co_return co_await std::move(applying);
}

dovek_async::Async<void> Supervisor::shutdown() {
  auto stopping = dovek_async::call(home_, [this] { return shutdown_at_home(); });
  co_await std::move(stopping);
}

dovek_async::Async<void> stop(std::optional<Running>& running) {
  if (!running) co_return;
  Running taken = std::move(*running);
  running.reset();
  taken.stop.fire();
  try {
    auto op = taken.task.join();
    co_await std::move(op);
  } catch (...) {
    dovek_log::warn(TARGET, "the remote control task failed", {{"error", what(std::current_exception())}});
  }
}

dovek_async::Async<std::expected<st::RelayStatus, Error>> Supervisor::apply_at_home() {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  if (state_.closed) co_return st::RelayStatus{st::Off{}};
  auto loading =
      dovek_async::run_blocking(blocking_, [paths = paths_] { return config::RemoteControl::load_enabled(paths); });
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    auto op = stop(state_.running);
    co_await std::move(op);
    status_->set({st::Off{}});
    co_return std::unexpected(loaded.error());
  }
  const st::RelayStatus current = status_->get();
  const bool live =
      std::holds_alternative<st::Connecting>(current.value) || std::holds_alternative<st::Connected>(current.value);
  if (live) {
    const auto& running = state_.running;
    const bool unchanged = (!*loaded && !running) || (*loaded && running && same(**loaded, running->settings));
    if (unchanged) co_return current;
  }
  auto stop_op = stop(state_.running);
  co_await std::move(stop_op);
  if (!*loaded) {
    status_->set({st::Off{}});
    co_return st::RelayStatus{st::Off{}};
  }
  const config::RemoteControl& settings = **loaded;
  auto host = factory_(settings);
  if (!host) {
    st::RelayStatus stopped{st::Stopped{settings.name, host.error().to_string()}};
    status_->set(stopped);
    co_return stopped;
  }
  status_->set({st::Connecting{settings.name, std::nullopt}});
  host::StopSignal signal;
  auto task =
      dovek_async::spawn(home_.executor(), remote_control_task(std::move(*host), status_, signal, settings.name));
  state_.running = Running{.settings = settings, .task = std::move(task), .stop = signal};
  co_return status_->get();
}

dovek_async::Async<void> Supervisor::start() {
  auto op = apply();
  auto applied = co_await std::move(op);
  if (!applied)
    dovek_log::emit(dovek_log::Level::Error, TARGET, "remote control did not start",
                    {{"error", applied.error().to_string()}});
}

dovek_async::Async<void> Supervisor::shutdown_at_home() {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  state_.closed = true;
  auto op = stop(state_.running);
  co_await std::move(op);
  status_->set({st::Off{}});
}

}  // namespace dovek_remote::supervisor
