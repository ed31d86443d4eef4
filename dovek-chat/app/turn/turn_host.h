#pragma once

// What the interface does from the start of a turn to its end: the turn itself runs on the
// server (started, or followed when the server runs it already) while the loop here keeps
// drawing, routes keys as they are routed during a turn, applies the events the server session
// posts, and sends queued messages into the running turn as steering input, one at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "config/paths.h"
#include "config/status_line.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/app/turn/session_context.h"
#include "dovek-chat/session/session.h"
#include "dovek-client/cancel.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::turn::turn_host {

struct NewTurn {
  dovek_chat::session::Message message;
};
struct FollowTurn {
  std::optional<std::string> shell_line;
  // A turn another client or agent started; none: this client's own.
  std::optional<std::string> turn_id{};
  // Time the turn already ran while shown, before it was left and taken up again.
  std::chrono::steady_clock::duration ran{};
};
// The context's compaction, which the server runs as a turn of this client.
struct CompactTurn {};
using TurnInput = std::variant<NewTurn, FollowTurn, CompactTurn>;

// The turn on the server, to its end: none when it ended normally.
[[nodiscard]] dovek_async::Async<std::optional<dovek_chat::session::TurnError>> drive_turn(SessionContext& ctx,
                                                                                           TurnInput input);

using commands::StreamingKind;
struct StreamingOutcome {
  StreamingKind kind = StreamingKind::Handled;
  std::string argument{};
  std::optional<side::SideRequest> side{};
  std::optional<dialogs::dialog_action::Rename> rename{};  // RenameDialogResult
  std::optional<dialogs::DialogAction> picker{};           // ApplyPickerOutcome
};

// Before a command that writes to the transcript during a turn: the text streamed so far is
// committed first, so the command's output follows it. The first takes the conversation's part
// itself, the second sends the event that flushes it.
[[nodiscard]] IoResult flush_before_live_command(drawing::ConversationView& conversation,
                                                 hosting::TranscriptWriter& out,
                                                 dovek_tui::slash::SlashCommand::Kind command, Terminal& terminal);
[[nodiscard]] IoResult flush_before_live_command(ui::Sender& send, hosting::TranscriptWriter& out,
                                                 dovek_tui::slash::SlashCommand::Kind command, Terminal& terminal);

// One terminal event during a turn (`mode` 0 in the turn host).
StreamingOutcome route_streaming_event(TurnHost& host, const dovek_tui::custom_terminal::input::Event& event,
                                       const dovek_client::cancel::Cancellation& cancel, int mode = 0);

// A dialog's choice while the turn runs: a fork is refused; in `mode` 0 an MCP change closes the
// dialog and a new title is saved at once; the rest waits in the queue for the turn's end. The
// changes are sent as events, or made on the two parts given.
StreamingOutcome dialog_choice_during_turn(ui::Sender& send, const hosting::TranscriptWriter& out,
                                           dialogs::DialogAction action, int mode);
StreamingOutcome dialog_choice_during_turn(dialogs::Overlays& overlays, composer::InputArea& input_area,
                                           const hosting::TranscriptWriter& out, dialogs::DialogAction action,
                                           int mode);

// Sends the first queued message into the running turn when nothing holds it back.
[[nodiscard]] dovek_async::Async<void> steering_step(TurnHost& host, SessionContext& ctx);
// Whether the step above has a message to send now.
bool steering_due(const LiveTurn& turn, const composer::InputArea& input, const SessionContext& ctx);

// The loop alone: until the turn ends (its failure, if any) or the App asks to leave or for a
// side conversation. The error is a failure of the terminal.
using LoopResult = std::expected<std::optional<dovek_chat::session::TurnError>, IoError>;
[[nodiscard]] dovek_async::Async<LoopResult> turn_loop(TurnHost& host, Terminal& terminal,
                                                       composer::terminal_input::TerminalInput& input,
                                                       SessionContext& ctx, TurnInput turn);

// The whole turn with the work after it: the turn finalised in the App. The error is one the
// transcript does not show.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_turn(
    TurnHost& host, Terminal& terminal, composer::terminal_input::TerminalInput& input, SessionContext& ctx,
    TurnInput turn);

// The steps of rooms below the turn whose outcome changes the interface state: the room decides,
// and the step sends what it decided as events.

// `/rename` with `title` (possibly empty): the dialog opens for a saved session, and a given title
// is sent at once. The error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<IoResult> begin_rename(TurnHost& host, Terminal& terminal,
                                                        dovek_chat::session::ServerSession& session, std::string title);
// The title sent: on success the dialog closes and the new title is committed; a failure goes to
// the dialog's error line while it is open.
[[nodiscard]] dovek_async::Async<IoResult> rename(TurnHost& host, Terminal& terminal,
                                                  dovek_chat::session::ServerSession& session, std::string session_id,
                                                  std::string title);

// The status-line picker's choice saved, in force at once, and reported in one line; the git
// counts are read again either way.
[[nodiscard]] dovek_async::Async<IoResult> save_status_line(TurnHost& host, Terminal& terminal,
                                                            dovek_config::paths::Paths paths,
                                                            dovek_async::Executor blocking,
                                                            dovek_config::status_line::Fields fields);

}  // namespace dovek_chat::app::turn::turn_host
