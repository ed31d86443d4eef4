/*
 * Checks the request's account and state folder, runs the matching catalog operation without a
 * workspace, and sorts its failures into two kinds. A refusal becomes an error inside the reply,
 * while a failure to read, save or examine files is returned as the failure of the call. Reading
 * has no such reply, so there each failure is the call's.
 */
#include "dovek-app-server/projects/boundary.h"

#include "dovek-app-server/projects/catalog.h"
#include "dovek-app-server/protocol/errors.h"

namespace dovek_app_server::projects::project_catalog {

namespace v1 = dovek_protocol::v1;
using projects::ProjectError;

namespace {

// The state folder must be an absolute path and the account id 1 to 4096 bytes long. The empty
// workspace makes validate_folders skip its admission check.
[[nodiscard]] std::expected<projects::CatalogScope, ProjectError> scope_of(const std::string& state_dir,
                                                                           const std::string& account_id) {
  if (state_dir.empty() || state_dir.front() != '/' || account_id.empty() || account_id.size() > 4096)
    return std::unexpected(ProjectError::Invalid{"That account or state folder is not valid"});
  return projects::CatalogScope{.state_dir = state_dir, .account_id = account_id, .workspace = std::nullopt};
}

// Whether the failure is the call's own rather than a refusal to put in the reply.
bool fails_the_call(const ProjectError& e) {
  // Of the workspace errors just the unreadable kind fails the call; one for a path that does not
  // exist, for example, goes in the reply.
  if (e.get<ProjectError::Storage>() || e.get<ProjectError::Read>()) return true;
  const auto* w = e.get<ProjectError::Workspace>();
  return w && w->error.kind == workspace::WorkspaceError::Kind::Unreadable;
}

// T is a project or a list of projects, both of which are alternatives of ChangeReply, so success
// converts directly.
template <class T>
[[nodiscard]] std::expected<ChangeReply, ProjectError> reply_of(std::expected<T, ProjectError> r) {
  if (r) return ChangeReply(std::move(*r));
  if (fails_the_call(r.error())) return std::unexpected(std::move(r.error()));
  return ChangeReply(protocol::project_error(r.error()));
}

}  // namespace

std::expected<std::vector<v1::Project>, ProjectError> read(const ProjectCatalogRequest& request) {
  auto scope = scope_of(request.state_dir, request.account_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return projects::list(*scope);
}

std::expected<ChangeReply, ProjectError> change(const ProjectChangeRequest& request) {
  auto scope = scope_of(request.state_dir, request.account_id);
  // The project type is just a carrier here, as the value is an error. It is an Invalid one, so it
  // ends up in the reply.
  if (!scope) return reply_of(std::expected<v1::Project, ProjectError>(std::unexpected(std::move(scope.error()))));
  if (!request.change)
    return ChangeReply(protocol::project_error(ProjectError::Invalid{"The project change is missing"}));
  struct Visit {
    const projects::CatalogScope& scope;
    [[nodiscard]] std::expected<ChangeReply, ProjectError> operator()(const v1::ProjectCreateRequest& r) const {
      return reply_of(projects::create(scope, r));
    }
    [[nodiscard]] std::expected<ChangeReply, ProjectError> operator()(const v1::ProjectUpdateRequest& r) const {
      return reply_of(projects::update(scope, r));
    }
    [[nodiscard]] std::expected<ChangeReply, ProjectError> operator()(const v1::ProjectDeleteRequest& r) const {
      return reply_of(projects::remove(scope, r));
    }
  };
  // Visit needs an overload for each alternative of Change; adding an alternative without one does
  // not compile.
  return std::visit(Visit{*scope}, *request.change);
}

}  // namespace dovek_app_server::projects::project_catalog
