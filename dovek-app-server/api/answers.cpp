/*
 * Routes a client's approval decision or question answer to the session it is viewing. Both entry
 * points go through asking_session, which finds the installed session and checks its account, and
 * then pass the answer on together with this client's subscriber id. They differ in failure: an
 * approval reports an account error, a question answer turns it into a plain refusal.
 */
#include "dovek-app-server/api/answers.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/user_input.h"

namespace dovek_app_server::api::answers {

namespace {
namespace v1 = dovek_protocol::v1;
v1::Accepted accepted(bool yes) { return v1::Accepted{.accepted = yes}; }

// The viewed session when its tools ask their viewer and, for an external agent's session, it
// belongs to the signed-in account; sessions of the program's own engine need no account check
// here. None when it asks nobody.
[[nodiscard]] dovek_async::Async<std::expected<AppServer::SessionHandle, v1::Error>> asking_session(
    const AppServer& app) {
  // The handle is read once and returned, so the answer goes to the session whose account was
  // checked, even if another one is installed during the wait.
  auto session = app.installed_session();
  if (!session || !session->viewer_approvals()) co_return AppServer::SessionHandle();
  auto checking = external::check_session_account(app.credentials(), external::owner_of(*session));
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return session;
}

}  // namespace

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> respond_approval(std::shared_ptr<AppServer> app,
                                                                            v1::ApprovalRespondRequest request) {
  if (!v1::known(request.decision)) co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, kBadDecision});
  // Unknown values were turned away above, so whatever is not Approve here is Deny.
  const auto decision = request.decision == v1::ApprovalDecision::Approve ? approval::ApprovalDecision::Approve
                                                                          : approval::ApprovalDecision::Deny;
  auto finding = asking_session(*app);
  auto session = co_await std::move(finding);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Two layers: the expected holds an account error, handled above, while an empty handle inside
  // it means no session is asking. The latter is no error, just an answer that was not accepted.
  if (!*session) co_return accepted(false);
  auto responding = (*session)->viewer_approvals()->respond(request.approval_id, decision, app->subscriber_id());
  co_return accepted(co_await std::move(responding));
}

dovek_async::Async<v1::Accepted> respond_user_input(std::shared_ptr<AppServer> app,
                                                    v1::UserInputRespondRequest request) {
  auto finding = asking_session(*app);
  auto session = co_await std::move(finding);
  if (!session || !*session) co_return accepted(false);
  auto responding = (*session)->viewer_questions()->respond(request, app->subscriber_id());
  co_return accepted(co_await std::move(responding));
}

}  // namespace dovek_app_server::api::answers
