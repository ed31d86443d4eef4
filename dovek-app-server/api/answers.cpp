#include "dovek-app-server/api/answers.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/user_input.h"

namespace dovek_app_server::api::answers {

namespace {
namespace v1 = dovek_protocol::v1;
v1::Accepted accepted(bool yes) { return v1::Accepted{.accepted = yes}; }

// The own-engine session the connection views; sessions of the program's own engine need no
// account check here.
std::shared_ptr<const live::LiveSession> viewed(const AppServer& app) {
  return std::dynamic_pointer_cast<const live::LiveSession>(app.installed_session());
}
// The external session the connection views, when it belongs to the signed-in account.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const backend::external::ExternalSession>, v1::Error>>
viewed_external(const AppServer& app) {
  auto session = std::dynamic_pointer_cast<const backend::external::ExternalSession>(app.installed_session());
  if (!session) co_return session;
  auto checking = external::check_session_account(
      app.credentials(), {.engine = external::Engine::External, .account = session->account_id()});
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return session;
}

}  // namespace

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> respond_approval(std::shared_ptr<AppServer> app,
                                                                            v1::ApprovalRespondRequest request) {
  if (!v1::known(request.decision)) co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, kBadDecision});
  const auto decision = request.decision == v1::ApprovalDecision::Approve ? approval::ApprovalDecision::Approve
                                                                          : approval::ApprovalDecision::Deny;
  auto finding = viewed_external(*app);
  auto external = co_await std::move(finding);
  if (!external) co_return std::unexpected(std::move(external.error()));
  if (*external)
    co_return accepted((*external)->approvals().respond(request.approval_id, decision, app->subscriber_id()));
  auto session = viewed(*app);
  if (!session) co_return accepted(false);
  co_return accepted(session->approvals().respond(request.approval_id, decision, app->subscriber_id()));
}

dovek_async::Async<v1::Accepted> respond_user_input(std::shared_ptr<AppServer> app,
                                                    v1::UserInputRespondRequest request) {
  auto finding = viewed_external(*app);
  auto external = co_await std::move(finding);
  if (!external) co_return accepted(false);
  if (*external) co_return accepted((*external)->questions().respond(request, app->subscriber_id()));
  auto session = viewed(*app);
  if (!session) co_return accepted(false);
  co_return accepted(session->questions().respond(request, app->subscriber_id()));
}

}  // namespace dovek_app_server::api::answers
