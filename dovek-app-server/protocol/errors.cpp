#include "dovek-app-server/protocol/errors.h"

#include "dovek-app-server/workspace/error.h"

namespace dovek_app_server::protocol {

namespace v1 = dovek_protocol::v1;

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

}  // namespace dovek_app_server::protocol
