#pragma once

// The fixed error replies of the request handlers, and the conversions of failures into replies.
// A failure that becomes a fixed text is dropped: it never reaches the client.

#include <expected>
#include <optional>
#include <string_view>

#include "dovek-app-server/backend/external/rules.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_core::error {
class DovekError;
}
namespace dovek_app_server::error {
class Error;
}
namespace dovek_app_server::workspace {
struct WorkspaceError;
}
namespace dovek_session_store::read {
class ReadError;
}

namespace dovek_app_server::api {

// The answer to a request that reaches a server on its way out (code 4).
inline constexpr const char* kStopping = "The Dovek server is stopping; try again";

// The installed session, or "thread is not installed" (code 3).
template <class Session>
[[nodiscard]] std::expected<Session, dovek_protocol::v1::Error> require_installed_thread(
    std::optional<Session> installed) {
  if (installed) return std::move(*installed);
  return std::unexpected(
      dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::InvalidParams, "thread is not installed"});
}

// The reply for a failure while opening a saved session: not on this machine (5), its folder
// gone (3), another workspace failure as the workspace table, else its own text (6).
[[nodiscard]] dovek_protocol::v1::Error saved_session_error(const error::Error& e);

// A failed read of saved history, with the read error's own text: a content offset off a
// boundary (3), a persisted result not found (5), any other failure (6).
[[nodiscard]] dovek_protocol::v1::Error read_error(const dovek_session_store::read::ReadError& e);

namespace canvas {

// The chat's reference to the canvas, or "This Canvas is not registered in this chat." (code 5).
template <class Reference>
[[nodiscard]] std::expected<Reference, dovek_protocol::v1::Error> require_registered_canvas(
    std::optional<Reference> found) {
  if (found) return std::move(*found);
  return std::unexpected(dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::NotFound,
                                                   "This Canvas is not registered in this chat."});
}

}  // namespace canvas

namespace external {

// The saved external agent identity, or the reply that it is missing (code 3).
template <class Identity>
[[nodiscard]] std::expected<Identity, dovek_protocol::v1::Error> require_saved_agent_identity(
    std::optional<Identity> saved) {
  if (saved) return std::move(*saved);
  return std::unexpected(
      dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::InvalidParams,
                                "The saved external agent identity is missing; the transcript is still readable"});
}

// The saved native settings could not be read (code 6).
[[nodiscard]] dovek_protocol::v1::Error saved_settings_error();
// The initial permissions of a new external session could not be saved (code 6).
[[nodiscard]] dovek_protocol::v1::Error save_permissions_error();
// The mode a saved permission text names, or "Saved session permissions are invalid" (code 3).
[[nodiscard]] std::expected<backend::external::PermissionMode, dovek_protocol::v1::Error> invalid_permissions_error(
    std::string_view saved);

}  // namespace external

namespace errors {

// Another process holds the saved session (code 4).
[[nodiscard]] dovek_protocol::v1::Error session_open_elsewhere();

// The server is closing and takes no new session: kStopping (code 4).
[[nodiscard]] dovek_protocol::v1::Error server_stopping();

}  // namespace errors

namespace client {

// Opening a saved session failed: the reply that `saved_session_error` makes of it.
[[nodiscard]] dovek_protocol::v1::Error map_saved_session_error(const error::Error& e);

}  // namespace client

namespace side {

// A side conversation's engine failure, with the engine error's own text (code 6).
[[nodiscard]] dovek_protocol::v1::Error describe_core_error(const dovek_core::error::DovekError& e);

}  // namespace side

namespace prompt_catalog {

// The prompt catalog's workspace failure, as the workspace table answers it.
[[nodiscard]] dovek_protocol::v1::Error map_workspace_error(const workspace::WorkspaceError& e);

}  // namespace prompt_catalog

}  // namespace dovek_app_server::api
