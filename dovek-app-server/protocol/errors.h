#pragma once

// Replies for the failures of the server's own services.

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::workspace {
struct WorkspaceError;
}
namespace dovek_app_server::projects {
class ProjectError;
}

namespace dovek_app_server::protocol {

// Invalid input (code 3, its text), outside the allowed folders (7), missing (5), unreadable (6).
[[nodiscard]] dovek_protocol::v1::Error workspace_error(const workspace::WorkspaceError& e);
// Invalid (3), missing (5), refused with a sentence (4), a workspace failure as workspace_error,
// the catalog not saved or not read (6).
[[nodiscard]] dovek_protocol::v1::Error project_error(const projects::ProjectError& e);

}  // namespace dovek_app_server::protocol
