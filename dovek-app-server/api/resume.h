#pragma once

// The checks of a resume request once it has been matched to a loaded session.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::subscribers {
class Subscribers;
}

namespace dovek_app_server::api {

namespace resume {

// What the checks read of the matched session.
struct Target {
  int32_t backend = 0;         // the backend kind of its current settings
  std::string_view workspace;  // its workspace folder
  const subscribers::Subscribers& subscribers;
};

// The request names a backend kind other than the session's.
bool backend_differs(std::optional<int32_t> requested, int32_t current);
// The request names a workspace whose text is not the session's, byte for byte.
bool workspace_differs(const std::optional<std::string>& requested, std::string_view current);

// The backend check, then the workspace check, then the viewer check; the first that fails
// gives the reply. A request without the field a check reads passes that check.
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> check(
    const dovek_protocol::v1::ThreadResumeRequest& request, const Target& session);

}  // namespace resume

namespace client {

// The request carries a viewer token and the session's subscribers do not let it reconnect.
bool refuses_reconnect(const std::optional<std::string>& viewer_token, const subscribers::Subscribers& subscribers);

}  // namespace client

}  // namespace dovek_app_server::api
