/*
 * Turns errors of the layers below (saved sessions, workspaces, the core) into the protocol's
 * v1::Error, choosing the code a client can act on and the text it gets. The functions keep no
 * state; cases without a code of their own fall back to Internal, and the small namespaces give
 * single callers their fixed texts or forward to the shared mappings.
 */
#include "dovek-app-server/api/errors.h"

#include "dovek-app-server/error.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-core/error.h"
#include "dovek-runtime/root_messaging/open_elsewhere.h"
#include "session-store/read.h"

namespace dovek_app_server::api {

namespace v1 = dovek_protocol::v1;
using workspace::WorkspaceError;

// An owner mismatch gets the same NotFound as a session that is not stored, so the reply does not
// tell the two apart.
v1::Error saved_session_error(const error::Error& e) {
  const auto* storage = e.get<error::Error::Storage>();
  if (e.get<error::Error::SessionOwnerMismatch>() ||
      (storage &&
       std::holds_alternative<dovek_session_store::format::StorageError::NotFound>(storage->error.variant()))) {
    return v1::Error{v1::ErrorCode::NotFound, "That session isn't on this machine"};
  }
  if (const auto* w = e.get<error::Error::Workspace>()) {
    // Taken out before the general workspace mapping, so that the text speaks of the session's
    // folder.
    if (w->error.kind == WorkspaceError::Kind::Missing) {
      return v1::Error{v1::ErrorCode::InvalidParams, "That session's folder no longer exists"};
    }
    return protocol::workspace_error(w->error);
  }
  return v1::Error{v1::ErrorCode::Internal, e.to_string()};
}

v1::Error read_error(const dovek_session_store::read::ReadError& e) {
  using R = dovek_session_store::read::ReadError;
  // Internal stands unless one of the two tests below matches. A variant holds one alternative at
  // a time, so their order does not matter.
  v1::ErrorCode code = v1::ErrorCode::Internal;
  if (std::holds_alternative<R::InvalidOffset>(e.variant())) code = v1::ErrorCode::InvalidParams;
  if (std::holds_alternative<R::NotFound>(e.variant())) code = v1::ErrorCode::NotFound;
  return v1::Error{code, e.message()};
}

namespace external {

v1::Error saved_settings_error() { return v1::Error{v1::ErrorCode::Internal, "Could not read saved native settings"}; }

v1::Error save_permissions_error() {
  return v1::Error{v1::ErrorCode::Internal, "Could not save native session permissions"};
}

// Parses as well as reports: a saved name that from_name knows comes back as its mode, and only an
// unknown one becomes the error.
std::expected<backend::external::PermissionMode, v1::Error> invalid_permissions_error(std::string_view saved) {
  if (auto mode = dovek_harness::permissions::from_name(saved)) return *mode;
  return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Saved session permissions are invalid"});
}

}  // namespace external

namespace errors {

v1::Error server_stopping() { return v1::Error{v1::ErrorCode::Conflict, kStopping}; }

v1::Error session_open_elsewhere() {
  return v1::Error{v1::ErrorCode::Conflict, std::string(dovek_runtime::root_messaging::kSessionOpenElsewhere)};
}

}  // namespace errors

namespace client {

v1::Error map_saved_session_error(const error::Error& e) { return saved_session_error(e); }

}  // namespace client

namespace side {

v1::Error describe_core_error(const dovek_core::error::DovekError& e) {
  return v1::Error{v1::ErrorCode::Internal, e.to_string()};
}

}  // namespace side

namespace prompt_catalog {

v1::Error map_workspace_error(const WorkspaceError& e) { return protocol::workspace_error(e); }

}  // namespace prompt_catalog

}  // namespace dovek_app_server::api
