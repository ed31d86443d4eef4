#pragma once

// What the interface still asks of the program that hosts it, beyond the server session and the
// services of its own: the base of `/status`.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-tui/status/snapshot.h"

namespace dovek_tui::app::host_dispatcher {

class HostDispatcher {
 public:
  virtual ~HostDispatcher() = default;
  // The base of `/status`: every row as the program knows it apart from the session; none prints
  // nothing, an error ends the command.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>>
  status_snapshot() const = 0;
};

}  // namespace dovek_tui::app::host_dispatcher
