/*
 * Decides whether a resume request may go on against a loaded session. One check compares the
 * request's fields with the session and changes nothing; the other resolves the session's folder
 * and, when it is gone, detaches the connection and looks for the reason in the saved session.
 * Neither calls the other, and both answer an empty expected for a pass.
 */
#include "dovek-app-server/api/resume.h"

#include "async/awaitable.h"
#include "dovek-app-server/api/readonly_conflict.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/workspace/error.h"

namespace dovek_app_server::api {

namespace v1 = dovek_protocol::v1;

namespace resume {

bool backend_differs(std::optional<v1::Backend> requested, v1::Backend current) {
  return requested && *requested != current;
}

// An empty string still counts as named: "" against "/w/p" differs, while an absent value does
// not.
bool workspace_differs(const std::optional<std::string>& requested, std::string_view current) {
  return requested && *requested != current;
}

std::expected<void, v1::Error> check(const v1::ThreadResumeRequest& request, const Target& session) {
  if (backend_differs(request.backend, session.backend)) {
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, kBackendFixed});
  }
  if (workspace_differs(request.cwd, session.workspace)) {
    return std::unexpected(
        v1::Error{v1::ErrorCode::InvalidParams, "Resume this external agent session in its original workspace"});
  }
  if (client::refuses_reconnect(request.viewer_token, session.subscribers)) {
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "Session opened in another viewer"});
  }
  return {};
}

// Both session and slot are held by reference across suspensions, so the caller keeps them alive
// until the result is in.
dovek_async::Async<std::expected<void, v1::Error>> check_resume_folder(FolderTarget& session,
                                                                       ReadonlyConflictSlot& slot,
                                                                       dovek_async::Executor blocking) {
  auto resolving = session.resolve_folder();
  auto resolved = co_await std::move(resolving);
  if (resolved) co_return std::expected<void, v1::Error>{};
  const workspace::WorkspaceError& refusal = resolved.error();
  // Returning here, before the detach, leaves the connection attached when the folder is refused
  // but not missing.
  if (refusal.kind != workspace::WorkspaceError::Kind::Missing)
    co_return std::unexpected(protocol::workspace_error(refusal));
  // Detaching comes before opening the saved session, so it happens even when that cannot be
  // opened.
  co_await session.detach_if_installed();
  auto saved = session.open_saved();
  if (!saved) co_return std::unexpected(protocol::workspace_error(refusal));
  SavedSessionRef ref{.requested_id = saved->requested_id, .transcript = saved->transcript, .header = saved->header};
  auto explaining = explain_saved_workspace(std::move(blocking), slot, refusal, ref, session.owner_key());
  co_return std::unexpected(co_await std::move(explaining));
}

}  // namespace resume

namespace client {

bool refuses_reconnect(const std::optional<std::string>& viewer_token, const subscribers::Subscribers& subscribers) {
  return viewer_token && !subscribers.can_reconnect(*viewer_token);
}

}  // namespace client

}  // namespace dovek_app_server::api
