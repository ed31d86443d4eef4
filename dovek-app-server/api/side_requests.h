#pragma once

// Opening and closing the side conversation of the viewed thread: a conversation branched from
// the main session's history that is never saved, loaded as a session of its own in the hub and
// held in the main session's side slot (one at a time).

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}
namespace dovek_app_server::hub {
class SessionHub;
}
namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::api::side {

// The viewed thread as the main session of a side conversation: the thread the client named, no
// side conversation itself, its folder still resolving to the one it records.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const live::LiveSession>, dovek_protocol::v1::Error>>
side_parent(std::shared_ptr<AppServer> app, std::string thread_id);

// The side conversation's thread; the one already open when there is one.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>> open_side(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadSideOpenRequest request);

// Empties the side slot of `main` and unloads what it held; never fails.
[[nodiscard]] dovek_async::Async<void> close_side(std::shared_ptr<hub::SessionHub> hub,
                                                  std::shared_ptr<const live::LiveSession> main);

// Accepted, also when no side conversation is open.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>>
close_side_request(std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadSideCloseRequest request);

}  // namespace dovek_app_server::api::side
