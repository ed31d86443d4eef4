#pragma once

// The canvas requests of clients: a chat's canvases or a page of the account's visual library
// listed, and one canvas opened, inspected or stopped. Previews run on the computer that hosts
// the server, so a client from another machine is refused them.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/visuals.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::canvas_requests {

enum class Action : uint8_t { Open, Inspect, Stop };

inline constexpr const char* kRestarting = "The local host is restarting.";
inline constexpr size_t kChatCanvases = 64;
inline constexpr size_t kLibraryPage = 64;

template <class T>
using Reply = dovek_async::Async<std::expected<T, dovek_protocol::v1::Error>>;

[[nodiscard]] Reply<dovek_protocol::v1::CanvasListResponse> list_canvases(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::CanvasListRequest request);
[[nodiscard]] Reply<dovek_protocol::v1::CanvasPreview> handle_canvas_request(std::shared_ptr<AppServer> app,
                                                                             Action action,
                                                                             dovek_protocol::v1::CanvasRequest request);

// One page of the library after `after_id`, restricted to `project`: the first item of an id
// wins, and the folders that carry an id more than once are named on it.
dovek_protocol::v1::CanvasListResponse library_page(const visuals::Listing& listing,
                                                    const std::optional<std::string>& project,
                                                    const std::optional<std::string>& after_id);

}  // namespace dovek_app_server::api::canvas_requests
