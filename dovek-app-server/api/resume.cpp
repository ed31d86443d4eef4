#include "dovek-app-server/api/resume.h"

#include "dovek-app-server/subscribers.h"

namespace dovek_app_server::api {

namespace v1 = dovek_protocol::v1;

namespace resume {

bool backend_differs(std::optional<int32_t> requested, int32_t current) { return requested && *requested != current; }

bool workspace_differs(const std::optional<std::string>& requested, std::string_view current) {
  return requested && *requested != current;
}

std::expected<void, v1::Error> check(const v1::ThreadResumeRequest& request, const Target& session) {
  if (backend_differs(request.backend, session.backend)) {
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams,
                                     "This live session belongs to an external agent; its backend cannot be changed"});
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

}  // namespace resume

namespace client {

bool refuses_reconnect(const std::optional<std::string>& viewer_token, const subscribers::Subscribers& subscribers) {
  return viewer_token && !subscribers.can_reconnect(*viewer_token);
}

}  // namespace client

}  // namespace dovek_app_server::api
