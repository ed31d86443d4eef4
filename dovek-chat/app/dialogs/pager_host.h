#pragma once

// Ctrl+T: the whole transcript in a full-screen, read-only pager on the alternate screen. The
// content is what the interface committed so far, with the full text of each shortened tool cell
// in place of its lines; the App's events that arrive while it is open are kept and replayed
// after it closes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/earlier_message.h"
#include "dovek-chat/app/event.h"
#include "dovek-client/cancel.h"
#include "dovek-tui/pager.h"
#include "dovek-tui/transcript.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::dialogs::pager_host {

inline constexpr std::string_view kLegend =
    "q/esc quit  \u2191/\u2193 scroll  pg page  g/G jump  \u2190/\u2192 cycle  / search  read only";
inline constexpr std::string_view kCappedNotice = "older shell output is shown capped to bound transcript memory";

// What the pager shows: the display lines at one width and the user messages' ranges in them.
struct Content {
  std::vector<Line> lines;
  std::vector<dovek_tui::pager::UserMessageAnchor> anchors;
  // Each replacement's range in the display lines, in the store's order.
  std::vector<dovek_tui::pager::ReplacementRange> replacements;
  std::optional<std::string> notice;
};

// The committed lines with each replacement's lines in place of its range (a range outside the
// lines, or one that overlaps an earlier one, is skipped), rendered at `width` (0 counts as 1).
// `history_truncated`: only the latest part of a resumed session's history is held.
Content assemble(const std::vector<Line>& committed, const dovek_tui::transcript::PagerReplacementStore& replacements,
                 const std::vector<EarlierMessage>& messages, uint16_t width, bool history_truncated);

// Builds the pager from the conversation's transcript and puts it in the overlays' pager slot
// (replacing one).
void install_read_only_pager(Overlays& overlays, const drawing::ConversationView& conversation, uint16_t width);
// Draws the installed pager over the whole screen, fitted to it through `changes`; nothing without
// one.
[[nodiscard]] IoResult draw(const Overlays& overlays, Changes& changes, Terminal& terminal);
// For a pager opened while a turn runs: whether `event` closes it; a key goes to the pager through
// `changes`. With `interrupts`, Esc and Ctrl+C interrupt the turn and close the pager.
bool should_close_pager_event(Changes& changes, const std::optional<dovek_tui::custom_terminal::input::Event>& event,
                              const dovek_client::cancel::Cancellation& cancel, bool interrupts);
// The same for overlays held alone, changed in place.
bool should_close_pager_event(Overlays& overlays, const std::optional<dovek_tui::custom_terminal::input::Event>& event,
                              const dovek_client::cancel::Cancellation& cancel, bool interrupts);

// The transcript view while a turn runs, until q or Esc, or Esc or Ctrl+C interrupting the turn.
// `turn_done` completes when the turn ends (the view stays open); every App event is held and
// sent again once the view has closed, so the turn loop applies them in order.
// The pager is read in `overlays` and changed through `changes`.
[[nodiscard]] dovek_async::Async<IoResult> view_during_turn(const Overlays& overlays, Changes& changes,
                                                            const drawing::ConversationView& view,
                                                            event::AppEventReceiver& events_rx,
                                                            const event::AppEventSender& events_tx, Terminal& terminal,
                                                            composer::terminal_input::TerminalInput& input,
                                                            const dovek_client::cancel::Cancellation& cancel,
                                                            std::function<dovek_async::Async<void>()> turn_done);

// The transcript view of the idle loop, until q or Esc.
[[nodiscard]] dovek_async::Async<commands::Outcome> view_transcript(commands::Context& ctx);

}  // namespace dovek_chat::app::dialogs::pager_host
