#include "dovek-chat/app/dialogs/dialog_openers.h"

#include "dovek-chat/app/browser/browser_menu.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-tui/display/memory.h"
#include "dovek-tui/highlight.h"
#include "text/utf8.h"

namespace dovek_chat::app::dialogs::dialog_openers {

using dovek_tui::commit::BlockKind;

IoResult memory_notice(hosting::TranscriptWriter& out, Terminal& terminal, std::string_view text) {
  return out.commit(BlockKind::Reply, {Line::raw("memory: " + std::string(text))}, terminal);
}

IoResult memory_dialog(Overlays& overlays, hosting::TranscriptWriter& out, Terminal& terminal, const Memory& memory) {
  auto state = memory.memory_state();
  if (!state) return memory_notice(out, terminal, state.error());
  overlays.open_dialog(dovek_tui::memory_dialog::MemoryDialogState(std::move(*state)));
  return {};
}

IoResult forget_dialog(Overlays& overlays, hosting::TranscriptWriter& out, Terminal& terminal, const Memory& memory,
                       std::string_view query) {
  const auto trimmed = dovek_text::trim_white_space(query);
  if (trimmed.empty()) return memory_notice(out, terminal, "usage: /forget <query>");
  auto state = memory.memory_state();
  if (!state) return memory_notice(out, terminal, state.error());
  auto matches = memory.forget_candidates(trimmed);
  if (!matches) return memory_notice(out, terminal, matches.error());
  overlays.open_dialog(dovek_tui::memory_dialog::MemoryDialogState::forget(std::move(*state), std::move(*matches)));
  return {};
}

IoResult remember_dialog(Overlays& overlays, hosting::TranscriptWriter& out, Terminal& terminal, const Memory& memory,
                         std::string_view args) {
  auto state = memory.memory_state();
  if (!state) return memory_notice(out, terminal, state.error());
  const bool has_project = state->project.has_value();
  const auto parsed = dovek_tui::display::memory::parse_remember_args(args, has_project);
  if (parsed.text.empty()) return memory_notice(out, terminal, "usage: /remember [global|project] <text>");
  const bool project = parsed.scope == dovek_tui::display::memory::MemoryScope::Project;
  if (project && !has_project) return memory_notice(out, terminal, "project memory unavailable");
  overlays.open_dialog(
      dovek_tui::memory_dialog::MemoryDialogState::remember(std::move(*state), project, std::string(parsed.text)));
  return {};
}

IoResult skills_picker(Overlays& overlays, composer::InputArea& input, hosting::TranscriptWriter& out,
                       Terminal& terminal,
                       std::expected<std::vector<skills::skill_catalogue::SkillEntry>, std::string> catalogue) {
  if (!catalogue) return out.commit(BlockKind::Reply, {Line::raw(catalogue.error())}, terminal);
  std::vector<dovek_tui::skills_picker::Skill> shown;
  for (const auto& entry : *catalogue)
    if (!entry.custom_command) shown.push_back({entry.name, entry.description, {}, {}});
  input.set_skills(skills::skill_catalogue::slash_skills(std::move(*catalogue)));
  overlays.open_dialog(dovek_tui::skills_picker::SkillsPicker(std::move(shown)));
  return {};
}

void appearance_picker(Overlays& overlays) {
  overlays.open_dialog(dovek_tui::appearance_picker::AppearancePicker(dovek_tui::theme::theme()));
}

void syntax_theme_picker(Overlays& overlays) {
  overlays.open_dialog(dovek_tui::theme_picker::ThemePicker(
      dovek_tui::theme_picker::highlighter_themes(),
      dovek_tui::highlight::configured_themes_dir().value_or(std::filesystem::path{}),
      dovek_tui::highlight::configured_syntax_theme_name()));
}

IoResult browser_settings(Overlays& overlays, hosting::TranscriptWriter& out, Terminal& terminal, bool not_local,
                          const browser::BrowserMenu& browser) {
  if (not_local)
    return out.commit(BlockKind::Reply, {Line::raw("Manage browser settings in a local CLI session.")}, terminal);
  auto rows = browser.rows();
  if (!rows) return out.commit(BlockKind::Reply, {Line::raw(rows.error())}, terminal);
  dialog::BrowserSettings menu;
  menu.view.title = "Browser settings";
  menu.view.boxed = true;
  menu.view.hint = dovek_tui::selection_view::kDefaultHint;
  for (auto& row : *rows) {
    menu.view.items.push_back(
        {.label = std::move(row.label), .description = std::move(row.description), .header = {}, .current = false});
    menu.values.push_back(row.action);
  }
  overlays.open_dialog(std::move(menu));
  return {};
}

void status_line_picker(Overlays& overlays, const status_line::SessionStatus& status) {
  const auto& status_line = status.status_line();
  namespace slp = status_line_picker;
  const auto configured =
      status_line ? status_line->config() : dovek_config::status_line::StatusLineConfig::from_fields({}).value();
  slp::StatusLinePicker picker;
  picker.edited.items = configured.primary_items();
  picker.edited.secondary_items = configured.effective_secondary_items();
  picker.edited.use_theme_colors = configured.use_theme_colors;
  slp::apply_filter(picker, std::nullopt);
  if (status_line) status_line->set_picker_rows(picker.edited);
  overlays.open_dialog(std::move(picker));
}

}  // namespace dovek_chat::app::dialogs::dialog_openers
