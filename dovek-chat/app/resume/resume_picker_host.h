#pragma once

// `/resume` inside the chat: the server's saved sessions in the full-screen picker on the
// alternate screen, and the chat moved to the chosen one.

#include <optional>

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/dialogs/picker_host.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/watched/watch.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/resume_picker.h"

namespace dovek_chat::app::resume::resume_picker_host {

inline constexpr std::string_view kResumeBusy = "Resume a session once the running turn ends";

// Whether running work holds the move to another session back: the session's own turn, or a turn
// the interface follows or holds to follow. A queued message does not.
bool busy(const watched::Watch& watch, const dovek_chat::session::ServerSession& session);

// The picker's row of a saved session; none when its time cannot be shown.
std::optional<dovek_tui::resume_picker::Entry> entry(const dovek_protocol::v1::SessionSummary& summary);

// The resume picker as a picker of the alternate screen.
class ResumePicker final : public dialogs::picker_host::AltScreenPicker {
 public:
  explicit ResumePicker(dovek_tui::resume_picker::PickerState state) : state_(std::move(state)) {}
  dialogs::picker_host::PickerStep handle_key(const dovek_tui::custom_terminal::input::Key& key) override;
  dovek_tui::resume_picker::PickerState& state() { return state_; }

 private:
  dovek_tui::resume_picker::PickerState state_;
};

// Lists, picks and opens the chosen session, which the dispatch then moves the chat to.
[[nodiscard]] dovek_async::Async<commands::Outcome> run_resume(commands::Context& ctx);

}  // namespace dovek_chat::app::resume::resume_picker_host
