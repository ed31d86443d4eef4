/*
 * Carries out /rename, from finding the session's saved row to showing the title the server
 * stored. begin asks rename_dialog_for for a dialog, opens it, and stops there if no title was
 * typed; otherwise it goes straight on to rename. rename sends the request through request_rename
 * and reports the end to the dialog, then to the transcript. Two kinds of failure stay apart
 * throughout: text about the rename goes to the user, while an IoError from the terminal is
 * returned to the caller.
 */
#include "dovek-chat/app/rename/rename_host.h"

#include "async/awaitable.h"
#include "dovek-chat/app/rename/rename_dialog.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/overlay.h"

namespace dovek_chat::app::rename::rename_host {

namespace v1 = dovek_protocol::v1;

namespace {}  // namespace

dovek_async::Async<std::expected<std::string, std::string>> request_rename(dovek_chat::session::ServerSession& session,
                                                                           std::string session_id, std::string title) {
  using Result = std::expected<std::string, std::string>;
  // Checked before waiting for the session, so a bad title fails at once even while the server is
  // not ready.
  auto normal = dovek_session_store::overlay::normalize_title(title);
  if (!normal) co_return Result(std::unexpected(std::string(rename_dialog::kInvalidTitle)));
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(std::move(ready.error().message)));
  v1::Request request;
  auto& change = request.set_session_change_request();
  // Copied, not moved, because the reply's id is compared with it below.
  change.session_id = session_id;
  change.set_title() = std::move(*normal);
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply)
    co_return Result(std::unexpected(dovek_chat::session::ServerTurnError::from_client(reply.error()).message));
  const auto* updated = reply->session_update_response();
  // A reply of another type or for another session does not confirm this rename: asking for "s1"
  // and getting "s2" gives kNotRenamed.
  if (!updated || updated->session_id != session_id) co_return Result(std::unexpected(std::string(kNotRenamed)));
  if (!updated->title) co_return Result(std::unexpected(std::string(kNoSavedTitle)));
  // The server's title is returned, which may differ from the one sent.
  co_return Result(*updated->title);
}

dovek_async::Async<std::expected<std::optional<rename_dialog::RenameDialog>, IoError>> rename_dialog_for(
    hosting::TranscriptWriter& out, Terminal& terminal, dovek_chat::session::ServerSession& session,
    const std::string& title) {
  using Dialog = std::expected<std::optional<rename_dialog::RenameDialog>, IoError>;
  // Turns the result of committing a message into "no dialog": an empty optional if the commit
  // worked, the terminal's error if not.
  auto said = [](IoResult r) { return r ? Dialog(std::nullopt) : Dialog(std::unexpected(r.error())); };
  auto row_op = dovek_chat::session::sessions::own_row(session);
  auto row = co_await std::move(row_op);
  // The outer layer tells whether the row could be read, the inner one whether the session has a
  // row at all.
  if (!row)
    co_return said(
        out.commit(dovek_tui::commit::BlockKind::Reply, {Line::raw(std::move(row.error().message))}, terminal));
  if (!*row)
    co_return said(out.commit(dovek_tui::commit::BlockKind::Reply, {Line::raw(std::string(kNotSaved))}, terminal));
  // A typed title wins over the saved one, and a session without either opens the dialog with an
  // empty text.
  co_return Dialog(
      rename_dialog::RenameDialog((*row)->session_id, !title.empty() ? title : (*row)->title.value_or("")));
}

IoResult report(hosting::TranscriptWriter& out, Terminal& terminal,
                const std::expected<std::string, std::string>& saved) {
  if (!saved) return {};
  return out.commit(dovek_tui::commit::BlockKind::Reply, {Line::raw("Session renamed to: " + *saved)}, terminal);
}

dovek_async::Async<IoResult> begin(dialogs::ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                   dovek_chat::session::ServerSession& session, std::string title) {
  // The title is taken by reference and copied into the dialog, so it is still whole when it is
  // moved into rename below.
  auto dialog_op = rename_dialog_for(out, terminal, session, title);
  auto dialog = co_await std::move(dialog_op);
  if (!dialog) co_return std::unexpected(dialog.error());
  if (!*dialog) co_return IoResult{};
  // Taken out before the dialog is moved into the overlay change, after which its id can no longer
  // be relied on.
  std::string id = (*dialog)->session_id;
  (void)overlays.change(dialogs::change::Opened{std::move(**dialog)});
  // The dialog is already open, so without a title the user edits there; with one, a failure has a
  // dialog to appear in.
  if (title.empty()) co_return IoResult{};
  auto op = rename(overlays, out, terminal, session, std::move(id), std::move(title));
  co_return co_await std::move(op);
}

dovek_async::Async<IoResult> rename(dialogs::ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                    dovek_chat::session::ServerSession& session, std::string session_id,
                                    std::string title) {
  auto op = request_rename(session, std::move(session_id), std::move(title));
  auto saved = co_await std::move(op);
  if (!saved) {
    (void)overlays.change(dialogs::change::RenameFailed{std::move(saved.error())});
    // The failure has been passed to the dialog, so the terminal result is still a success.
    co_return IoResult{};
  }
  (void)overlays.change(dialogs::change::Renamed{});
  co_return report(out, terminal, saved);
}

}  // namespace dovek_chat::app::rename::rename_host
