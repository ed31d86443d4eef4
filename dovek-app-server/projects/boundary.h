#pragma once

// The project catalog read and changed without a running server, for the command-line calls
// that do so: no workspace check, only the catalog's own rules. Blocking.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-app-server/projects/error.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::projects::project_catalog {

struct ProjectCatalogRequest {
  std::string state_dir;
  std::string account_id;
};

using Change = std::variant<dovek_protocol::v1::ProjectCreateRequest, dovek_protocol::v1::ProjectUpdateRequest,
                            dovek_protocol::v1::ProjectDeleteRequest>;

struct ProjectChangeRequest {
  std::string state_dir;
  std::string account_id;
  std::optional<Change> change;
};

// The changed project, the projects left after a deletion, or the reply's error for a change
// the catalog refused.
using ChangeReply =
    std::variant<dovek_protocol::v1::Project, std::vector<dovek_protocol::v1::Project>, dovek_protocol::v1::Error>;

[[nodiscard]] std::expected<std::vector<dovek_protocol::v1::Project>, projects::ProjectError> read(
    const ProjectCatalogRequest& request);
// A catalog that cannot be read or saved, or a folder that cannot be examined, fails the call.
[[nodiscard]] std::expected<ChangeReply, projects::ProjectError> change(const ProjectChangeRequest& request);

}  // namespace dovek_app_server::projects::project_catalog
