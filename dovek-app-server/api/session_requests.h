#pragma once

// The saved sessions of this machine as a client sees them: one page of the list, and a change
// of one session (title, filing, unread marker, archive, deletion). A deletion first makes sure
// the session is not in use here, and unloads it when it is loaded and only this client views it.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {

class AppServer;

namespace session_requests {

inline constexpr const char* kBusy = "This session is busy";
inline constexpr const char* kOtherViewer = "This session is open in another viewer";
inline constexpr const char* kStillWorking = "This session is still working";
inline constexpr const char* kSideOpen = "Close the side conversation before deleting this session";

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::SessionListResponse, dovek_protocol::v1::Error>>
list_sessions(std::shared_ptr<AppServer> app, dovek_protocol::v1::SessionListRequest request);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::SessionUpdateResponse, dovek_protocol::v1::Error>>
change_session(std::shared_ptr<AppServer> app, dovek_protocol::v1::SessionChangeRequest request);

}  // namespace session_requests
}  // namespace dovek_app_server::api
