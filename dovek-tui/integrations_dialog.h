#pragma once

// The "Plugins" dialog: "Account connections" first, then the integrations the host loaded, as a
// selection list with the selected entry's description and a notice under it. Enter and r hand
// an action to the host, which answers with `finish`.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/integrations_entry.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::integrations_dialog {

inline constexpr std::string_view kHint = "\u2191\u2193 navigate \u00b7 Enter manage \u00b7 r refresh \u00b7 Esc close";
inline constexpr std::string_view kAccountConnections = "Account connections";

namespace outcome {
struct Run {
  IntegrationAction action;
  friend bool operator==(const Run&, const Run&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace outcome
using IntegrationsOutcome = std::variant<outcome::Run, outcome::Nothing, outcome::Close>;

class IntegrationsDialog {
 public:
  // Loading, with no entries yet.
  IntegrationsDialog();

  IntegrationsOutcome handle_key(const custom_terminal::input::Key& key);
  // The answer to a Run: the loaded list, or the error's text.
  void finish(std::expected<IntegrationsView, std::string> result);
  void render(const custom_terminal::buffer::Rect& area, custom_terminal::buffer::Buffer& buffer) const;

  // "Account connections" before the loaded entries.
  static std::vector<IntegrationEntry> with_account_connections(std::vector<IntegrationEntry> loaded);

  const selection_view::SelectionView& selection() const { return selection_; }
  const std::vector<IntegrationEntry>& entries() const { return entries_; }
  const std::optional<std::string>& notice() const { return notice_; }
  bool loading() const { return loading_; }

 private:
  void refill_items();
  IntegrationsOutcome start(IntegrationAction action);

  selection_view::SelectionView selection_;
  std::vector<IntegrationEntry> entries_;
  std::optional<std::string> notice_;
  bool loading_ = true;
};

}  // namespace dovek_tui::integrations_dialog
