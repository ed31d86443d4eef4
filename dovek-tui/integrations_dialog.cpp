/*
 * Holds the entries, a notice and the selection list built from them, and turns keys into outcomes
 * for the caller. The dialog starts out loading; `finish` ends that state, and `start` enters it
 * again when Enter or r yields an action. The caller runs the action and has to answer with
 * `finish`, because until then only the closing keys have an effect.
 */
#include "dovek-tui/integrations_dialog.h"

#include <algorithm>

#include "dovek-tui/overlay_render.h"

namespace dovek_tui::integrations_dialog {

namespace {
using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;
}  // namespace

IntegrationsDialog::IntegrationsDialog() { refill_items(); }

std::vector<IntegrationEntry> IntegrationsDialog::with_account_connections(std::vector<IntegrationEntry> loaded) {
  std::vector<IntegrationEntry> out;
  out.reserve(loaded.size() + 1);
  out.push_back(IntegrationEntry{.label = std::string(kAccountConnections),
                                 .detail = "View connection status, inspect tools, or manage your account.",
                                 .action = OpenMcpServer{""}});
  for (auto& e : loaded) out.push_back(std::move(e));
  return out;
}

void IntegrationsDialog::refill_items() {
  const size_t old_count = selection_.items.size();
  selection_.title = "Plugins";
  selection_.hint = kHint;
  selection_.items.clear();
  // This row shifts the entries down by one, so `selected` is an index into `entries_` only while
  // not loading. Key handling and rendering check `loading_` before using it so.
  if (loading_) selection_.items.push_back(selection_view::label_item("Loading\u2026"));
  for (const auto& e : entries_) selection_.items.push_back(selection_view::label_item(e.label));
  const size_t n = selection_.items.size();
  // The index is kept, not the entry: index 4 becomes 2 when a reload leaves three rows. Testing
  // for zero rows first keeps the unsigned `n - 1` from wrapping.
  if (old_count == 0 || n == 0) selection_.selected = 0;
  else selection_.selected = std::min(selection_.selected, n - 1);
}

IntegrationsOutcome IntegrationsDialog::start(IntegrationAction action) {
  loading_ = true;
  refill_items();
  return outcome::Run{std::move(action)};
}

IntegrationsOutcome IntegrationsDialog::handle_key(const custom_terminal::input::Key& key) {
  const bool is_char = key.code == KeyCode::Char;
  // Tested before `loading_`, so the dialog can be closed while an answer is pending.
  if (key.code == KeyCode::Esc || (is_char && key.ch == U'c' && (key.modifiers & mods::kCtrl))) return outcome::Close{};
  if (loading_) return outcome::Nothing{};
  switch (key.code) {
    case KeyCode::Up:
      if (selection_.selected > 0) --selection_.selected;
      return outcome::Nothing{};
    case KeyCode::Down:
      if (selection_.selected + 1 < selection_.items.size()) ++selection_.selected;
      return outcome::Nothing{};
    case KeyCode::Enter:
      if (selection_.selected < entries_.size() && entries_[selection_.selected].action)
        return start(*entries_[selection_.selected].action);
      return outcome::Nothing{};
    default:
      break;
  }
  if (is_char && key.ch == U'r') return start(ListAction{});
  return outcome::Nothing{};
}

void IntegrationsDialog::finish(std::expected<IntegrationsView, std::string> result) {
  loading_ = false;
  if (result) {
    entries_ = with_account_connections(std::move(result->entries));
    // A result without a footer clears the previous notice, an earlier error's text included.
    notice_ = std::move(result->footer);
  } else {
    if (entries_.empty()) entries_ = with_account_connections({});
    notice_ = std::move(result.error());
  }
  refill_items();
}

void IntegrationsDialog::render(const custom_terminal::buffer::Rect& area,
                                custom_terminal::buffer::Buffer& buffer) const {
  std::string_view description, note;
  if (!loading_) {
    if (selection_.selected < entries_.size()) description = entries_[selection_.selected].detail;
    if (notice_) note = *notice_;
  }
  overlay_render::render_selection_with_details(area, buffer, selection_, description, note);
}

}  // namespace dovek_tui::integrations_dialog
