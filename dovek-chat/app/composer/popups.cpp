/*
 * Keeps two completion popups in step with the composer's text and cursor. After an edit `sync`
 * finds the token at the cursor and opens, updates or closes the popups; `key` then passes a key
 * to the open one, which moves the selection, writes the chosen entry into the composer or returns
 * a slash command to the caller. Slash entries are worked out anew from the text at each call, so
 * just the query and the view's selection and scroll are kept between calls. Dismissals are stored
 * apart from the popups, since closing a popup destroys it.
 */
#include "dovek-chat/app/composer/popups.h"

#include <algorithm>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/mention/search.h"
#include "dovek-tui/mention/trigger.h"
#include "dovek-tui/slash_inline.h"
#include "text/utf8.h"

namespace dovek_chat::app::composer::popups {

namespace input = dovek_tui::custom_terminal::input;
namespace mods = input::mods;
using input::KeyCode;

namespace {

// Ctrl is not tested, so Ctrl+Enter counts as plain, while Shift+Enter and Alt+Enter do not.
bool plain_enter(const input::Key& k) {
  return k.code == KeyCode::Enter && !(k.modifiers & (mods::kShift | mods::kAlt));
}
// `c` must be a lower-case ASCII letter: subtracting 32 gives its capital, as 112 for "p" gives 80
// for "P".
bool ctrl_letter(const input::Key& k, char32_t c) {
  return (k.modifiers & mods::kCtrl) && k.code == KeyCode::Char && (k.ch == c || k.ch == c - 32);
}

}  // namespace

// Expects `selected` below `n`. The old offset is first cut back to the last full window, then
// moved only as far as the selection needs: selected 10, offset 0 and n 20 give 10 + 1 - 9 = 2, so
// indices 2 to 10 show.
size_t clamp_offset(size_t selected, size_t offset, size_t n) {
  if (n == 0) return 0;
  const size_t window = std::min(n, kWindow);
  offset = std::min(offset, n - window);
  if (selected < offset) offset = selected;
  else if (selected >= offset + window) offset = selected + 1 - window;
  return offset;
}

void replace_slash_token(dovek_tui::composer::Composer& composer, size_t start, size_t end, std::string_view text) {
  const std::string& buf = composer.buffer();
  std::string with(text);
  if (end >= buf.size() || !dovek_text::is_white_space(dovek_text::decode(buf, end).c)) with += ' ';
  composer.replace_range(start, end, with);
}

std::vector<dovek_tui::slash::prompt::SlashPopupEntry> Popups::slash_entries(
    const dovek_tui::composer::Composer& composer, std::span<const dovek_tui::slash::SlashSkill> skills) const {
  return dovek_tui::slash_inline::visible_entries_at_cursor(composer.buffer(), composer.cursor(), skills);
}

void Popups::sync_slash_popup_to_cursor(const dovek_tui::composer::Composer& composer,
                                        std::span<const dovek_tui::slash::SlashSkill> skills) {
  const std::string& text = composer.buffer();
  auto token = dovek_tui::slash_inline::slash_token_at_cursor(text, composer.cursor());
  if (!token) {
    slash_popup.reset();
    slash_popup_dismissed = false;
    return;
  }
  auto entries = slash_entries(composer, skills);
  if (token->start != 0) {
    // Inside a text only skills are offered.
    const bool skill = std::ranges::any_of(
        entries, [](const auto& e) { return e.kind == dovek_tui::slash::prompt::SlashPopupEntry::Kind::Skill; });
    if (!skill) {
      slash_popup.reset();
      slash_popup_dismissed = false;
      return;
    }
  }
  const std::string query = text.substr(token->start, token->end - token->start);
  // A bare "/" lifts an earlier dismissal, so deleting back to it opens the popup again.
  if (query == "/") slash_popup_dismissed = false;
  if (slash_popup_dismissed) return;
  if (!slash_popup) slash_popup.emplace();
  if (slash_popup->query != query) {
    slash_popup->query = query;
    slash_popup->view.selected = 0;
    slash_popup->view.scroll = 0;
  }
  const size_t n = entries.size();
  auto& v = slash_popup->view;
  // The list can shrink under an unchanged query when other skills are passed, so the selection is
  // bounded at each sync.
  v.selected = n == 0 ? 0 : std::min(v.selected, n - 1);
  v.scroll = clamp_offset(v.selected, v.scroll, n);
}

void Popups::sync_mention_popup(const dovek_tui::composer::Composer& composer) {
  auto token = dovek_tui::mention::trigger::current_mention_token(composer.buffer(), composer.cursor());
  if (!token) {
    mention_popup.reset();
    mention_dismissed_at.reset();
    return;
  }
  // Typing on in the dismissed token keeps the popup shut; a lone "@" or a token that starts
  // elsewhere falls through and forgets the dismissal.
  if (mention_dismissed_at == token->start && !token->query.empty()) return;
  mention_dismissed_at.reset();
  if (!mention_popup) {
    mention_popup.emplace();
    if (start_search) start_search();
  }
  if (mention_popup->query() != token->query) mention_popup->set_query(token->query);
}

void Popups::sync(const dovek_tui::composer::Composer& composer, std::span<const dovek_tui::slash::SlashSkill> skills) {
  sync_slash_popup_to_cursor(composer, skills);
  if (!slash_popup) sync_mention_popup(composer);
  else mention_popup.reset();
}

bool Popups::unchanged_by_typing(const dovek_tui::composer::Composer& composer, size_t before,
                                 size_t size_before) const {
  if (slash_popup || mention_popup) return false;
  const std::string& text = composer.buffer();
  const size_t after = composer.cursor();
  // At 0 no character stands before the key. The text must also have grown by just what the cursor
  // moved, so nothing was removed along the way: "é" typed at the end of "hello" takes both the
  // cursor and the size from 5 to 7.
  if (before == 0 || after <= before || after > text.size() || text.size() - size_before != after - before)
    return false;
  const auto typed = dovek_text::decode(text, before);
  if (typed.len != after - before || typed.c == U'@' || dovek_text::is_white_space(typed.c)) return false;
  // `before - 1` may fall inside a multi-byte character, so it is moved back to that character's
  // first byte before decoding.
  const size_t prev = dovek_text::floor_char_boundary(text, before - 1);
  return !dovek_text::is_white_space(dovek_text::decode(text, prev).c);
}

// The dismissal marks stay, so the next `sync` still honours them.
void Popups::close_all() {
  slash_popup.reset();
  mention_popup.reset();
}

// Entries that arrive after the popup has closed are dropped.
void Popups::mention_entries(std::vector<mention::search::Entry> entries) {
  if (mention_popup) mention_popup->set_entries(std::move(entries));
}

KeyResult Popups::slash_popup_key(dovek_tui::composer::Composer& composer, const input::Key& k,
                                  std::span<const dovek_tui::slash::SlashSkill> skills) {
  using K = KeyResult::Kind;
  auto entries = slash_entries(composer, skills);
  auto token = dovek_tui::slash_inline::slash_token_at_cursor(composer.buffer(), composer.cursor());
  // Copied out because Enter closes the popup before the entry is looked up.
  const size_t sel = slash_popup ? slash_popup->view.selected : 0;
  const bool inside = token && token->start != 0;
  if (plain_enter(k)) {
    slash_popup.reset();
    if (sel < entries.size()) {
      const auto& e = entries[sel];
      // An entry chosen for a token further into the text is only written there; one chosen for a
      // token at byte 0 empties the composer and is returned as a command.
      if (inside) {
        replace_slash_token(composer, token->start, token->end, e.command_label());
        return {K::Continue};
      }
      std::string typed = e.command_label();
      composer.clear();
      return {K::Slash, e.command(), std::move(typed)};
    }
    // With no entry to select, the whole draft is parsed rather than the token alone; an unknown
    // command leaves the text in place.
    std::string typed = composer.buffer();
    auto parsed = dovek_tui::slash::SlashCommand::parse_with_skills(typed, skills);
    if (parsed && parsed->kind != dovek_tui::slash::SlashCommand::Kind::Unknown) {
      composer.clear();
      return {K::Slash, std::move(*parsed), std::move(typed)};
    }
    return {K::Continue};
  }
  if (k.code == KeyCode::Up || k.code == KeyCode::Down) {
    if (!slash_popup || entries.empty()) return {K::Continue};
    auto& v = slash_popup->view;
    const size_t n = entries.size();
    // Both ends wrap: with 5 entries Up from 0 gives 4, and Down from 4 gives (4 + 1) % 5 = 0.
    v.selected = k.code == KeyCode::Up ? (v.selected == 0 ? n - 1 : v.selected - 1) : (v.selected + 1) % n;
    v.scroll = clamp_offset(v.selected, v.scroll, n);
    return {K::Continue};
  }
  if (k.code == KeyCode::Tab) {
    if (sel < entries.size()) {
      std::string label = entries[sel].command_label();
      if (inside) {
        replace_slash_token(composer, token->start, token->end, label);
        slash_popup.reset();
        return {K::Continue};
      }
      // A draft that already begins with the label is left alone, since replacing the whole buffer
      // would drop whatever follows it.
      if (!composer.buffer().starts_with(label)) composer.replace_buffer_undoable(label + " ");
      sync_slash_popup_to_cursor(composer, skills);
    }
    return {K::Continue};
  }
  if (k.code == KeyCode::Esc) {
    slash_popup.reset();
    slash_popup_dismissed = true;
    return {K::Continue};
  }
  return {K::NotMine};
}

KeyResult Popups::mention_popup_key(dovek_tui::composer::Composer& composer, const input::Key& k) {
  using K = KeyResult::Kind;
  if (!mention_popup) return {K::NotMine};
  auto token = dovek_tui::mention::trigger::current_mention_token(composer.buffer(), composer.cursor());
  if (plain_enter(k) || k.code == KeyCode::Tab) {
    // Until the walk's entries are in, the key is consumed and the popup stays open, so the
    // unfinished mention is not acted on.
    if (mention_popup->searching()) return {K::Continue};
    if (auto m = mention_popup->selected_match(); m && token)
      composer.replace_range(token->start, token->end, "@" + m->path + " ");
    // Reached without a match too: the key then closes the popup and leaves the text as typed.
    mention_popup.reset();
    mention_dismissed_at.reset();
    return {K::Continue};
  }
  if (k.code == KeyCode::Up || ctrl_letter(k, U'p')) return mention_popup->select_previous(), KeyResult{K::Continue};
  if (k.code == KeyCode::Down || ctrl_letter(k, U'n')) return mention_popup->select_next(), KeyResult{K::Continue};
  if (k.code == KeyCode::Esc) {
    // The start stands for the token in `sync_mention_popup`, because the query changes as typing
    // goes on.
    if (token) mention_dismissed_at = token->start;
    mention_popup.reset();
    return {K::Continue};
  }
  return {K::NotMine};
}

KeyResult Popups::key(dovek_tui::composer::Composer& composer, const input::Key& k,
                      std::span<const dovek_tui::slash::SlashSkill> skills) {
  if (mention_popup) return mention_popup_key(composer, k);
  if (slash_popup) return slash_popup_key(composer, k, skills);
  return {};
}

void walk_in_background(dovek_async::Executor pool, std::filesystem::path root,
                        std::function<void(std::vector<mention::search::Entry>)> done) {
  dovek_async::post(std::move(pool),
                    [root = std::move(root), done = std::move(done)] { done(mention::search::walk_workspace(root)); });
}

}  // namespace dovek_chat::app::composer::popups
