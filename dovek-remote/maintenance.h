#pragma once

// Daemon updates asked for through the relay: the host answers them itself instead of passing
// them to the app-server, through the daemon's own update machinery behind this interface.

#include <expected>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_remote::maintenance {

class DaemonMaintenance {
 public:
  virtual ~DaemonMaintenance() = default;
  // Starts the update when `start` is set; the running version and the current operation.
  [[nodiscard]] virtual dovek_async::Async<
      std::expected<dovek_protocol::v1::DaemonUpdateResponse, dovek_protocol::v1::Error>>
  update(bool start) = 0;
};

}  // namespace dovek_remote::maintenance
