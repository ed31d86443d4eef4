/*
 * Maps workspace and project failures to protocol error codes, keeping each error's own text as
 * the message.
 */
#include "dovek-app-server/protocol/errors.h"

#include "dovek-app-server/projects/error.h"
#include "dovek-app-server/workspace/error.h"

namespace dovek_app_server::protocol {

namespace v1 = dovek_protocol::v1;

// File and Invalid keep the starting code, InvalidParams; the other kinds replace it.
v1::Error workspace_error(const workspace::WorkspaceError& e) {
  using Kind = workspace::WorkspaceError::Kind;
  v1::ErrorCode code = v1::ErrorCode::InvalidParams;
  switch (e.kind) {
    case Kind::File:
    case Kind::Invalid:
      break;
    case Kind::Outside:
      code = v1::ErrorCode::Forbidden;
      break;
    case Kind::Missing:
      code = v1::ErrorCode::NotFound;
      break;
    case Kind::Unreadable:
      code = v1::ErrorCode::Internal;
      break;
  }
  return v1::Error{code, e.to_string()};
}

v1::Error project_error(const projects::ProjectError& e) {
  using E = projects::ProjectError;
  // A workspace failure inside a project error is classified by its own kind, so Outside still
  // gives Forbidden and not Internal.
  if (const auto* w = e.get<E::Workspace>()) return workspace_error(w->error);
  // Internal stays for any kind not matched below.
  v1::ErrorCode code = v1::ErrorCode::Internal;
  if (e.get<E::Invalid>()) code = v1::ErrorCode::InvalidParams;
  if (e.get<E::Missing>()) code = v1::ErrorCode::NotFound;
  if (e.get<E::Message>()) code = v1::ErrorCode::Conflict;
  return v1::Error{code, e.to_string()};
}

}  // namespace dovek_app_server::protocol
