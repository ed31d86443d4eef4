#pragma once

// The connection-level handlers: initialize, which records the client's terms once and
// describes the server.

#include <expected>

#include "async/fwd.h"
#include "config/version.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::client {

inline constexpr const char* kServerVersion = dovek_config::kProgramVersion;
inline constexpr int32_t kProtocolVersion = 52;

// Records the terms (refused for a remote client asking to be interactive or to choose the
// plugins' organization, and for a second call), then describes the server and its sessions at
// work; a remote client is told how many are at work but not which.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::InitializeResponse, dovek_protocol::v1::Error>>
initialize(AppServer& app, dovek_protocol::v1::InitializeRequest request);

}  // namespace dovek_app_server::api::client
