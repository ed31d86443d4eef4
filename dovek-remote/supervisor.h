#pragma once

// Keeps remote control in the state the settings file asks for: while they are enabled one task
// runs the host's serve loop, otherwise nothing runs. The only place that starts, restarts and
// stops that task; changes are applied on request. The supervisor lives on its home loop: its
// state, its task and the status that task publishes are that loop's, and callers on other loops
// are served there.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "async/loop.h"
#include "async/serial.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-remote/config.h"
#include "dovek-remote/error.h"
#include "dovek-remote/host.h"
#include "dovek-remote/status.h"

namespace dovek_remote::supervisor {

using HostFactory =
    std::function<std::expected<std::shared_ptr<host::Host>, Error>(const config::RemoteControl& settings)>;

// The remote-control task of one set of settings.
struct Running {
  config::RemoteControl settings;
  dovek_async::TaskHandle<void> task;
  host::StopSignal stop;
};

class Supervisor {
 public:
  // Lives on `home`, which runs its task; the settings file is read on `blocking`.
  [[nodiscard]] static std::shared_ptr<Supervisor> create(dovek_config::paths::Paths paths, HostFactory factory,
                                                          dovek_async::Loop home, dovek_async::Executor blocking);

  // A copy of the published status; never waits for an apply under way.
  [[nodiscard]] dovek_async::Async<status::RelayStatus> status() const;
  // Reads the settings file and starts, restarts or stops the task to match it; the status that
  // results, or why the settings could not be read.
  [[nodiscard]] dovek_async::Async<std::expected<status::RelayStatus, Error>> apply();
  // apply at the daemon's start, its failure logged.
  [[nodiscard]] dovek_async::Async<void> start();
  // Stops remote control for good: later applies answer Off and start nothing.
  [[nodiscard]] dovek_async::Async<void> shutdown();

  Supervisor(dovek_config::paths::Paths paths, HostFactory factory, dovek_async::Loop home,
             dovek_async::Executor blocking);

 private:
  struct State {
    std::optional<Running> running;
    bool closed = false;
  };

  // The same, on the home loop.
  [[nodiscard]] dovek_async::Async<std::expected<status::RelayStatus, Error>> apply_at_home();
  [[nodiscard]] dovek_async::Async<void> shutdown_at_home();

  dovek_config::paths::Paths paths_;
  HostFactory factory_;
  dovek_async::Loop home_;
  dovek_async::Executor blocking_;
  // The home loop's: applies and the shutdown take their turns in the order they asked.
  status::StatusSender status_;
  dovek_async::Serial turns_;
  State state_;
};

// Stops the task in `running`, if any, and waits for it.
[[nodiscard]] dovek_async::Async<void> stop(std::optional<Running>& running);

}  // namespace dovek_remote::supervisor
