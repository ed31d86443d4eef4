#pragma once

// What the interface asks of the program that hosts it, beyond the server session: the slash
// commands the program answers itself.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-tui/slash/slash.h"
#include "dovek-tui/status/snapshot.h"

namespace dovek_tui::app::host_dispatcher {

// Appends one line to the transcript as a notice.
using LineSink = std::function<void(std::string_view)>;

class HostDispatcher {
 public:
  virtual ~HostDispatcher() = default;
  // Runs a command the interface does not handle itself, its output going to `lines`: whether the
  // chat should end, or the error's text.
  [[nodiscard]] virtual dovek_async::Async<std::expected<bool, std::string>> run_command(slash::SlashCommand command,
                                                                                         LineSink lines) const = 0;
  // The base of `/status`: every row as the program knows it apart from the session; none prints
  // nothing, an error ends the command.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>>
  status_snapshot() const = 0;
};

}  // namespace dovek_tui::app::host_dispatcher
