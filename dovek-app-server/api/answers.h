#pragma once

// A client's answers to the approvals and questions of the thread it views. `accepted` says
// whether the answer reached a prompt that was waiting for this client.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::answers {

inline constexpr const char* kBadDecision = "approval decision must be approve or deny";

// A decision other than approve (1) or deny (2) is refused before anything else.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>>
respond_approval(std::shared_ptr<AppServer> app, dovek_protocol::v1::ApprovalRespondRequest request);
// Never an error: an answer that cannot be taken is `accepted` false.
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::Accepted> respond_user_input(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::UserInputRespondRequest request);

}  // namespace dovek_app_server::api::answers
