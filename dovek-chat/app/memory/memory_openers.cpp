// The memory dialogs' openers, declared with the other openers in dialogs/, live with the memory they read.

#include "dovek-chat/app/dialogs/dialog_openers.h"

#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-tui/display/memory.h"
#include "text/utf8.h"

namespace dovek_chat::app {

using dovek_tui::commit::BlockKind;

// The text goes in after a fixed prefix, so the error "memory is disabled by --no-memory" is
// committed as "memory: memory is disabled by --no-memory".
IoResult dialogs::dialog_openers::memory_notice(hosting::TranscriptWriter& out, Terminal& terminal,
                                                std::string_view text) {
  return out.commit(BlockKind::Reply, {Line::raw("memory: " + std::string(text))}, terminal);
}

// Memory is read before the overlay is changed, so a failed read leaves a line in the transcript
// and opens no dialog.
IoResult dialogs::dialog_openers::memory_dialog(ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                                const Memory& memory) {
  auto state = memory.memory_state();
  if (!state) return memory_notice(out, terminal, state.error());
  (void)overlays.change(dialogs::change::Opened{dovek_tui::memory_dialog::MemoryDialogState(std::move(*state))});
  return {};
}

IoResult dialogs::dialog_openers::forget_dialog(ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                                const Memory& memory, std::string_view query) {
  const auto trimmed = dovek_text::trim_white_space(query);
  // A query of nothing but white space is empty after trimming. This check comes before any memory
  // read, so a bare /forget gets the usage line even when memory is disabled.
  if (trimmed.empty()) return memory_notice(out, terminal, "usage: /forget <query>");
  auto state = memory.memory_state();
  if (!state) return memory_notice(out, terminal, state.error());
  // A search that finds nothing still succeeds with an empty list, so the dialog opens without
  // matches; the notice is for failed searches.
  auto matches = memory.forget_candidates(trimmed);
  if (!matches) return memory_notice(out, terminal, matches.error());
  (void)overlays.change(dialogs::change::Opened{
      dovek_tui::memory_dialog::MemoryDialogState::forget(std::move(*state), std::move(*matches))});
  return {};
}

IoResult dialogs::dialog_openers::remember_dialog(ChangeSink overlays, hosting::TranscriptWriter& out,
                                                  Terminal& terminal, const Memory& memory, std::string_view args) {
  auto state = memory.memory_state();
  if (!state) return memory_notice(out, terminal, state.error());
  // Taken before the state is moved into the dialog, and needed by the parser as well as by the
  // scope check below.
  const bool has_project = state->project.has_value();
  const auto parsed = dovek_tui::display::memory::parse_remember_args(args, has_project);
  if (parsed.text.empty()) return memory_notice(out, terminal, "usage: /remember [global|project] <text>");
  const bool project = parsed.scope == dovek_tui::display::memory::MemoryScope::Project;
  // Project scope needs a project in the state just read; without one the text is refused here
  // instead of being offered for another scope.
  if (project && !has_project) return memory_notice(out, terminal, "project memory unavailable");
  (void)overlays.change(dialogs::change::Opened{
      dovek_tui::memory_dialog::MemoryDialogState::remember(std::move(*state), project, std::string(parsed.text))});
  return {};
}

}  // namespace dovek_chat::app
