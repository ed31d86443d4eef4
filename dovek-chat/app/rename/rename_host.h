#pragma once

// `/rename`: the session's title changed on the server, through the rename dialog or at once
// with the title typed after the command.

#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/rename/rename_dialog.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::app::rename::rename_host {

inline constexpr std::string_view kNotSaved = "Send a message before renaming this session.";
inline constexpr std::string_view kNotRenamed = "The Dovek server did not rename the session";
inline constexpr std::string_view kNoSavedTitle = "The Dovek server did not return the saved title";

// The request alone: the title as the server saved it, or the failure's text. Nothing is sent
// for a title that is not in normal form.
[[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> request_rename(
    dovek_chat::session::ServerSession& session, std::string session_id, std::string title);

// The dialog `/rename` opens, with `title` or else the saved one; none when the session is not
// saved or its row could not be read, which is committed. The error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<rename_dialog::RenameDialog>, IoError>> rename_dialog_for(
    hosting::TranscriptWriter& out, Terminal& terminal, dovek_chat::session::ServerSession& session,
    const std::string& title);

// "Session renamed to: {}" for a title the server saved; a failure shows in the dialog instead.
[[nodiscard]] IoResult report(hosting::TranscriptWriter& out, Terminal& terminal,
                              const std::expected<std::string, std::string>& saved);

// `/rename` with `title` (possibly empty): the session must be saved; the dialog opens with the
// title to edit, and a given title is sent at once. The error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<IoResult> begin(dialogs::ChangeSink overlays, hosting::TranscriptWriter& out,
                                                 Terminal& terminal, dovek_chat::session::ServerSession& session,
                                                 std::string title);

// The rename itself: on success the dialog closes and "Session renamed to: {}" is committed; a
// failure goes to the dialog's error line while it is open.
[[nodiscard]] dovek_async::Async<IoResult> rename(dialogs::ChangeSink overlays, hosting::TranscriptWriter& out,
                                                  Terminal& terminal, dovek_chat::session::ServerSession& session,
                                                  std::string session_id, std::string title);

}  // namespace dovek_chat::app::rename::rename_host
