#pragma once

// The slash and "@" popups over the composer: kept in step with the text and cursor after every
// edit, fed the keys while open, writing a chosen entry into the composer, and staying closed
// once dismissed until their token changes.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/mention/popup.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/slash/popup.h"
#include "dovek-tui/slash/prompt.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::composer::popups {

// Walks the workspace under `root` on the blocking pool `pool` and hands the entries to `done`
// on that pool's thread: the "@" popup opens at once and fills when the walk is over.
void walk_in_background(dovek_async::Executor pool, std::filesystem::path root,
                        std::function<void(std::vector<mention::search::Entry>)> done);

inline constexpr size_t kWindow = 9;

// What a popup did with a key.
struct KeyResult {
  enum class Kind { NotMine, Continue, Slash };
  Kind kind = Kind::NotMine;
  std::optional<dovek_tui::slash::SlashCommand> command{};  // Slash
  std::string typed{};                                      // Slash: the command as it would have been typed
};

class Popups {
 public:
  struct SlashState {
    std::string query;
    dovek_tui::slash::popup::SlashPopup view;
  };
  std::optional<SlashState> slash_popup;
  bool slash_popup_dismissed = false;
  std::optional<mention::popup::MentionPopup> mention_popup;
  std::optional<size_t> mention_dismissed_at;
  // Starts the workspace walk for a newly opened mention popup; its entries come back through
  // `mention_entries`. Unset, nothing is walked and the popup keeps searching.
  std::function<void()> start_search;

  void sync_slash_popup_to_cursor(const dovek_tui::composer::Composer& composer,
                                  std::span<const dovek_tui::slash::SlashSkill> skills);
  void sync_mention_popup(const dovek_tui::composer::Composer& composer);
  // Both, the slash popup first; an open slash popup keeps the mention popup closed.
  void sync(const dovek_tui::composer::Composer& composer, std::span<const dovek_tui::slash::SlashSkill> skills);
  // Whether `sync` would leave both popups closed and their state as it is after the composer's
  // text grew by one character typed at `before` (the cursor before the key) inside a word that
  // was already there: no popup was open, and the character is neither white space nor "@" (a
  // "/" there begins no token).
  // The popups' tokens are looked for around the cursor, so a long word typed a key at a time
  // would otherwise cost each key the word's length.
  bool unchanged_by_typing(const dovek_tui::composer::Composer& composer, size_t before, size_t size_before) const;
  void close_all();
  // The walk's result for the open mention popup.
  void mention_entries(std::vector<mention::search::Entry> entries);

  KeyResult slash_popup_key(dovek_tui::composer::Composer& composer, const dovek_tui::custom_terminal::input::Key& key,
                            std::span<const dovek_tui::slash::SlashSkill> skills);
  KeyResult mention_popup_key(dovek_tui::composer::Composer& composer,
                              const dovek_tui::custom_terminal::input::Key& key);
  // The open popup's key handler; NotMine with none open.
  KeyResult key(dovek_tui::composer::Composer& composer, const dovek_tui::custom_terminal::input::Key& key,
                std::span<const dovek_tui::slash::SlashSkill> skills);

  std::vector<dovek_tui::slash::prompt::SlashPopupEntry> slash_entries(
      const dovek_tui::composer::Composer& composer, std::span<const dovek_tui::slash::SlashSkill> skills) const;
};

// Replaces the composer bytes `start` to `end` by `text`, adding one blank unless white space follows.
void replace_slash_token(dovek_tui::composer::Composer& composer, size_t start, size_t end, std::string_view text);

// The offset that keeps `selected` of `n` entries inside a window of at most `kWindow` rows.
size_t clamp_offset(size_t selected, size_t offset, size_t n);

}  // namespace dovek_chat::app::composer::popups
