// The App's side of the slash and "@" popups: the keys they take, the idle outcomes they give,
// and the workspace walk behind the "@" popup, run off the interface task.

#include "async/awaitable.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/mention/search.h"

namespace dovek_tui::app {

void App::set_blocking(dovek_async::Executor blocking) {
  blocking_ = std::make_unique<dovek_async::Executor>(std::move(blocking));
  popups.start_search = [this] {
    popups::walk_in_background(*blocking_, workspace_root,
                               [tx = events_tx](std::vector<mention::search::Entry> entries) {
                                 (void)tx.send(event::MentionEntries{std::move(entries)});
                               });
  };
}

std::vector<slash::SlashSkill> App::skill_list() const {
  std::vector<slash::SlashSkill> list;
  for (const auto& name : skills) list.push_back({name, {}, false});
  return list;
}

void App::sync_slash_popup_to_cursor() { popups.sync_slash_popup_to_cursor(composer, skill_list()); }

void App::sync_mention_popup() { popups.sync_mention_popup(composer); }

void App::replace_slash_token(size_t start, size_t end, std::string_view text) {
  popups::replace_slash_token(composer, start, end, text);
}

std::optional<IdleOutcome> App::popup_outcome(popups::KeyResult r) {
  using K = popups::KeyResult::Kind;
  if (r.kind == K::NotMine) return std::nullopt;
  follow_composer_hint();
  if (r.kind == K::Slash && r.command) return idle::Slash{std::move(*r.command), std::move(r.typed)};
  return idle::Continue{};
}

IdleOutcome App::slash_popup_key(const custom_terminal::input::Key& key) {
  auto out = popup_outcome(popups.slash_popup_key(composer, key, skill_list()));
  if (out) return std::move(*out);
  return composer_key(key);
}

IdleOutcome App::mention_popup_key(const custom_terminal::input::Key& key) {
  auto out = popup_outcome(popups.mention_popup_key(composer, key));
  if (out) return std::move(*out);
  return composer_key(key);
}

}  // namespace dovek_tui::app
