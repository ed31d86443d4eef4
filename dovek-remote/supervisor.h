#pragma once

// Keeps remote control in the state the settings file asks for: while they are enabled one task
// runs the host's serve loop, otherwise nothing runs. The only place that starts, restarts and
// stops that task; changes are applied on request.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "async/lock.h"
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
  [[nodiscard]] static std::shared_ptr<Supervisor> create(dovek_config::paths::Paths paths, HostFactory factory);

  // A copy of the published status; never waits for an apply under way.
  status::RelayStatus status() const { return status_->get(); }
  // Reads the settings file and starts, restarts or stops the task to match it; the status that
  // results, or why the settings could not be read.
  [[nodiscard]] dovek_async::Async<std::expected<status::RelayStatus, Error>> apply();
  // apply at the daemon's start, its failure logged.
  [[nodiscard]] dovek_async::Async<void> start();
  // Stops remote control for good: later applies answer Off and start nothing.
  [[nodiscard]] dovek_async::Async<void> shutdown();

  Supervisor(dovek_config::paths::Paths paths, HostFactory factory);

 private:
  struct State {
    std::optional<Running> running;
    bool closed = false;
  };

  dovek_config::paths::Paths paths_;
  HostFactory factory_;
  status::StatusSender status_;
  dovek_async::Mutex mu_;
  // Guarded by mu_.
  State state_;
};

// Stops the task in `running`, if any, and waits for it.
[[nodiscard]] dovek_async::Async<void> stop(std::optional<Running>& running);

}  // namespace dovek_remote::supervisor
