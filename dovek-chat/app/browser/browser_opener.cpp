// The browser settings' opener, declared with the other openers in dialogs/, lives with the menu it shows.

#include "dovek-chat/app/dialogs/dialog_openers.h"

#include "dovek-chat/app/browser/browser_menu.h"

namespace dovek_chat::app {

using dovek_tui::commit::BlockKind;

IoResult dialogs::dialog_openers::browser_settings(ChangeSink overlays, hosting::TranscriptWriter& out,
                                                   Terminal& terminal, bool not_local,
                                                   const browser::BrowserMenu& browser) {
  // Decided before rows() is called, so a session that is not local reads no settings.
  if (not_local)
    return out.commit(BlockKind::Reply, {Line::raw("Manage browser settings in a local CLI session.")}, terminal);
  auto rows = browser.rows();
  // A failure to read the settings is shown as a reply and opens no dialog; the caller then sees
  // an error only if writing that reply fails.
  if (!rows) return out.commit(BlockKind::Reply, {Line::raw(rows.error())}, terminal);
  dialog::BrowserSettings menu;
  menu.view.title = "Browser settings";
  menu.view.boxed = true;
  menu.view.hint = dovek_tui::selection_view::kDefaultHint;
  // Each pass adds one entry to both lists, so the item at index 2 has its action in values[2].
  // Skipping or reordering one list alone would tie labels to the wrong actions.
  for (auto& row : *rows) {
    menu.view.items.push_back(
        {.label = std::move(row.label), .description = std::move(row.description), .header = {}, .current = false});
    menu.values.push_back(row.action);
  }
  (void)overlays.change(dialogs::change::Opened{std::move(menu)});
  return {};
}

}  // namespace dovek_chat::app
