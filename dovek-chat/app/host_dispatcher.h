#pragma once

// What the interface still asks of the program that hosts it, beyond the server session and the
// services of its own: the memory dialogs, the memory worker's model and the base of `/status`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/memory_dialog.h"
#include "dovek-tui/status/snapshot.h"

namespace dovek_tui::app::host_dispatcher {

class HostDispatcher {
 public:
  virtual ~HostDispatcher() = default;
  // What the dialogs ask of the program; by default each answers as a program without it would.
  // What the memory dialog starts from, and the entries a forget query finds.
  [[nodiscard]] virtual std::expected<memory_dialog::MemoryData, std::string> memory_state() const;
  [[nodiscard]] virtual std::expected<std::vector<memory_dialog::ForgetMatch>, std::string> forget_candidates(
      std::string_view query) const;
  // Carries out one of the memory dialog's changes (not its copy or edit): what the dialog shows
  // afterwards, or the failure's text. `plan_mode`: the session may not change memory.
  [[nodiscard]] virtual dovek_async::Async<std::expected<memory_dialog::MemoryData, std::string>> run_memory_action(
      memory_dialog::MemoryDialogOutcome action, bool plan_mode) const;
  // Tells the memory worker which model the shown session uses.
  virtual void set_foreground_model(const dovek_client::settings::SessionSettings& settings) const = 0;
  // The base of `/status`: every row as the program knows it apart from the session; none prints
  // nothing, an error ends the command.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>>
  status_snapshot() const = 0;
};

}  // namespace dovek_tui::app::host_dispatcher
