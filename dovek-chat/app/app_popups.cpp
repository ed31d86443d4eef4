// The App's side of the slash and "@" popups: the keys they take, the idle outcomes they give,
// and the workspace walk behind the "@" popup, run off the interface task.

#include "async/awaitable.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/mention/search.h"

namespace dovek_chat::app {

void App::set_blocking(dovek_async::Executor blocking) {
  blocking_ = std::make_unique<dovek_async::Executor>(std::move(blocking));
  (void)send(ui::ev::MentionSearchSet{[this] {
    composer::popups::walk_in_background(*blocking_, state_.status.workspace_root(),
                                         [tx = events_tx](std::vector<mention::search::Entry> entries) {
                                           (void)tx.send(event::MentionEntries{std::move(entries)});
                                         });
  }});
}

std::optional<IdleOutcome> App::popup_outcome(composer::popups::KeyResult r) {
  using K = composer::popups::KeyResult::Kind;
  if (r.kind == K::NotMine) return std::nullopt;
  follow_composer_hint();
  if (r.kind == K::Slash && r.command) return idle::Slash{std::move(*r.command), std::move(r.typed)};
  return idle::Continue{};
}

IdleOutcome App::slash_popup_key(const dovek_tui::custom_terminal::input::Key& key) {
  auto out = popup_outcome(*send(ui::ev::SlashPopupKey{key}).popup);
  if (out) return std::move(*out);
  return composer_key(key);
}

IdleOutcome App::mention_popup_key(const dovek_tui::custom_terminal::input::Key& key) {
  auto out = popup_outcome(*send(ui::ev::MentionPopupKey{key}).popup);
  if (out) return std::move(*out);
  return composer_key(key);
}

}  // namespace dovek_chat::app
