/*
 * Keeps the composer, its popups, the queue and the skill list consistent: popup updates pass
 * through here with the current composer and skills, and drafts move in and out whole.
 */
#include "dovek-chat/app/composer/input_area.h"

#include "dovek-tui/history_file.h"

namespace dovek_chat::app::composer {

InputArea::InputArea(Init init) : history_path_(std::move(init.history_path)), records_history_(init.records_history) {
  composer_.set_history(std::move(init.history));
  set_skills(std::move(init.skills));
}

void InputArea::set_skills(SlashSkills skills) {
  skills_ = std::move(skills);
  // Cleared first, so that names of skills no longer listed do not linger.
  names_.clear();
  for (const auto& s : skills_) names_.insert(s.name);
}

void InputArea::record_input_history(const std::string& text) const {
  if (!records_history_ || history_path_.empty()) return;
  (void)dovek_tui::history_file::append(history_path_, text);
}

void InputArea::sync_slash_popup_to_cursor() { popups_.sync_slash_popup_to_cursor(composer_, skill_list()); }

void InputArea::sync_mention_popup() { popups_.sync_mention_popup(composer_); }

void InputArea::sync_popups() { popups_.sync(composer_, skill_list()); }

void InputArea::replace_slash_token(size_t start, size_t end, std::string_view text) {
  composer::popups::replace_slash_token(composer_, start, end, text);
}

void InputArea::restore_draft(composer::session_draft::Draft draft) {
  composer_ = std::move(draft.composer);
  queue_ = std::move(draft.queue);
}

composer::session_draft::Draft InputArea::take_draft() {
  // exchange leaves a fresh composer and an empty queue behind, where a plain move would leave
  // their state unspecified.
  return composer::session_draft::Draft{std::exchange(composer_, dovek_tui::composer::Composer{}),
                                        std::exchange(queue_, {})};
}

void InputArea::tick_suggestion(const std::function<bool()>& wanted) {
  const auto& pending = composer_.pending_suggestion();
  if (!pending) return;
  // An empty function counts as not wanted, so the suggestion is given up.
  if (wanted && wanted()) return;
  // pending refers into the composer, so its token is used before the suggestion is taken out.
  pending->token.cancel();
  composer_.take_suggestion();
}

}  // namespace dovek_chat::app::composer
