#include "dovek-app-server/api/answers.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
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
}  // namespace

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> respond_approval(std::shared_ptr<AppServer> app,
                                                                            v1::ApprovalRespondRequest request) {
  if (!v1::known(request.decision)) co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, kBadDecision});
  auto session = viewed(*app);
  if (!session) co_return accepted(false);
  const auto decision = request.decision == v1::ApprovalDecision::Approve ? approval::ApprovalDecision::Approve
                                                                          : approval::ApprovalDecision::Deny;
  co_return accepted(session->approvals().respond(request.approval_id, decision, app->subscriber_id()));
}

dovek_async::Async<v1::Accepted> respond_user_input(std::shared_ptr<AppServer> app,
                                                    v1::UserInputRespondRequest request) {
  auto session = viewed(*app);
  if (!session) co_return accepted(false);
  co_return accepted(session->questions().respond(request, app->subscriber_id()));
}

}  // namespace dovek_app_server::api::answers
