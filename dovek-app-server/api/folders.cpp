/*
 * Reads the allowed roots into a `Place` and checks folders against that copy, so one request sees
 * the same roots throughout.
 */
#include "dovek-app-server/api/folders.h"

#include <string>
#include <utility>

#include "dovek-app-server/api/app_server.h"

namespace dovek_app_server::api::folders {

std::expected<Place, dovek_protocol::v1::Error> place_of(const AppServer& app) {
  // Constructing the `Place` already captures the environment; only the roots can fail.
  Place place;
  auto roots = app.workspace();
  if (!roots) return std::unexpected(std::move(roots.error()));
  place.roots = std::move(*roots);
  return place;
}

std::expected<std::filesystem::path, workspace::WorkspaceError> resolve(const Place& place,
                                                                        const std::filesystem::path& recorded) {
  return workspace::check_working_folder(place.roots, recorded.native());
}

std::expected<void, workspace::WorkspaceError> admit(const Place& place, const std::filesystem::path& folder) {
  // Takes the folder as given, whereas `resolve` returns a freshly resolved path.
  return place.roots.admit_created_worktree(folder);
}

}  // namespace dovek_app_server::api::folders
