// The skills picker's opener, declared with the other openers in dialogs/, lives with the catalogue it shows.

#include "dovek-chat/app/dialogs/dialog_openers.h"

#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/skills/skill_catalogue.h"

namespace dovek_chat::app {

using dovek_tui::commit::BlockKind;

IoResult dialogs::dialog_openers::skills_picker(
    ChangeSink overlays, composer::InputArea& input, hosting::TranscriptWriter& out, Terminal& terminal,
    std::expected<std::vector<skills::skill_catalogue::SkillEntry>, std::string> catalogue) {
  // On an error no overlay opens and the composer keeps the skills it had; the caller gets the
  // result of writing the message.
  if (!catalogue) return out.commit(BlockKind::Reply, {Line::raw(catalogue.error())}, terminal);
  skills_picker(overlays, input, std::move(*catalogue));
  return {};
}

void dialogs::dialog_openers::skills_picker(ChangeSink overlays, composer::InputArea& input,
                                            std::vector<skills::skill_catalogue::SkillEntry> catalogue) {
  std::vector<dovek_tui::skills_picker::Skill> shown;
  // Names and descriptions are copied, since the catalogue itself is moved into the composer next.
  // With "deploy" as a custom command and "visualize" as a skill, the picker shows only
  // "visualize" while the composer receives both.
  for (const auto& entry : catalogue)
    if (!entry.custom_command) shown.push_back({entry.name, entry.description, {}, {}});
  input.set_skills(skills::skill_catalogue::slash_skills(std::move(catalogue)));
  (void)overlays.change(dialogs::change::Opened{dovek_tui::skills_picker::SkillsPicker(std::move(shown))});
}

}  // namespace dovek_chat::app
