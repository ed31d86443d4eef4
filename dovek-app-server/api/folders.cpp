#include "dovek-app-server/api/folders.h"

#include <string>
#include <utility>

#include "dovek-app-server/api/app_server.h"
#include "fs/entry.h"
#include "fs/path.h"

namespace dovek_app_server::api::folders {

namespace {

workspace::WorkspaceError workspace_failure(std::string text) {
  using Kind = workspace::WorkspaceError::Kind;
  if (text == "That folder is outside the folders this machine allows") return {Kind::Outside, {}};
  if (text == "That path does not exist") return {Kind::Missing, {}};
  return {Kind::Invalid, std::move(text)};
}

}  // namespace

std::expected<Place, dovek_protocol::v1::Error> place_of(const AppServer& app) {
  Place place;
  auto roots = workspace::allowed_roots(*app.shared_config(), app.paths(), place.env);
  if (!roots)
    return std::unexpected(
        dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::Internal, std::move(roots.error())});
  place.roots = std::move(*roots);
  return place;
}

std::expected<std::filesystem::path, workspace::WorkspaceError> resolve(const Place& place,
                                                                        const std::filesystem::path& recorded) {
  auto folder = workspace::thread_cwd(place.roots, recorded, place.env);
  if (!folder) return std::unexpected(workspace_failure(std::move(folder.error())));
  return std::move(*folder);
}

std::expected<void, workspace::WorkspaceError> admit(const Place& place, const std::filesystem::path& folder) {
  auto real = dovek_fs::file::real_path(folder);
  if (!real) return std::unexpected(workspace_failure(real.error().message()));
  if (!dovek_fs::path::same_components(*real, folder))
    return std::unexpected(workspace::WorkspaceError{workspace::WorkspaceError::Kind::Outside, {}});
  auto resolved = resolve(place, folder);
  if (!resolved) return std::unexpected(resolved.error());
  return {};
}

}  // namespace dovek_app_server::api::folders
