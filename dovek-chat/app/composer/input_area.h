#pragma once

// Where the user types: the composer, the slash and "@" popups over it, the queue of follow-up
// inputs held until the running turn ends, the skills the slash parser knows, and the input
// history file. The popups are kept in step with the composer through here.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovek-chat/app/composer/popups.h"
#include "dovek-chat/app/composer/queue.h"
#include "dovek-chat/app/composer/session_draft.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::composer {

class InputArea {
 public:
  using Skills = std::set<std::string, std::less<>>;
  using SlashSkills = std::vector<dovek_tui::slash::SlashSkill>;
  struct Init {
    std::vector<std::string> history{};
    std::filesystem::path history_path{};
    SlashSkills skills{};
    // A side conversation's inputs stay out of the history file.
    bool records_history = true;
  };
  explicit InputArea(Init init);

  dovek_tui::composer::Composer& composer() { return composer_; }
  const dovek_tui::composer::Composer& composer() const { return composer_; }
  composer::popups::Popups& popups() { return popups_; }
  const composer::popups::Popups& popups() const { return popups_; }
  composer::queue::QueueController& queue() { return queue_; }
  const composer::queue::QueueController& queue() const { return queue_; }
  // A paused queue holds its inputs until Enter on an empty composer resumes it.
  void set_queue_paused(bool paused) { queue_.paused = paused; }

  // The user's skills and custom commands, offered after "/" with their descriptions; `skills`
  // holds their names alone, for the mentions drawn in queued inputs.
  const Skills& skills() const { return names_; }
  const SlashSkills& skill_list() const { return skills_; }
  void set_skills(SlashSkills skills);

  const std::filesystem::path& history_path() const { return history_path_; }
  // Appends `text` to the input history file (none for a side conversation's input).
  void record_input_history(const std::string& text) const;

  // The slash and "@" popups, kept in step with the composer after every key it handled.
  void sync_slash_popup_to_cursor();
  void sync_mention_popup();
  void sync_popups();
  void replace_slash_token(size_t start, size_t end, std::string_view text);
  void close_slash_popup() { popups_.slash_popup.reset(); }
  // Starts the workspace walk of a newly opened "@" popup.
  void set_mention_search(std::function<void()> start) { popups_.start_search = std::move(start); }

  // Whether `config.toml` asks for follow-up suggestions now; none: never.
  const std::function<bool()>& prompt_suggestions() const { return prompt_suggestions_; }
  void set_prompt_suggestions(std::function<bool()> wanted) { prompt_suggestions_ = std::move(wanted); }
  // An awaited suggestion is given up (its request cancelled) once `wanted` no longer asks for one.
  void tick_suggestion(const std::function<bool()>& wanted);

  // The composer and the queue of a session this one was left for, back as they were.
  void restore_draft(composer::session_draft::Draft draft);
  // The composer and the queue taken out, to keep while another session is shown.
  composer::session_draft::Draft take_draft();

 private:
  dovek_tui::composer::Composer composer_;
  composer::popups::Popups popups_;
  composer::queue::QueueController queue_;
  SlashSkills skills_;
  Skills names_;
  std::filesystem::path history_path_;
  bool records_history_ = true;
  std::function<bool()> prompt_suggestions_;
};

}  // namespace dovek_chat::app::composer
