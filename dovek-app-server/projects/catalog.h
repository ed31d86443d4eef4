#pragma once

// The projects of one account: a catalog file under the state root, changed only under its lock
// file (across threads and processes), read without it. Blocking file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-app-server/projects/error.h"
#include "dovek-app-server/projects/store.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "fs/file.h"

namespace dovek_app_server::projects {

inline constexpr size_t kMaxProjects = 256;
inline constexpr size_t kMaxFolders = 32;
inline constexpr size_t kMaxNameChars = 120;
inline constexpr uint64_t kMaxCatalogBytes = 4194304;

struct CatalogScope {
  std::filesystem::path state_dir;
  std::string account_id;  // hashed into the file name
  // When present every new folder must be admitted by it.
  std::optional<workspace::Workspace> workspace;
};

[[nodiscard]] std::expected<std::vector<dovek_protocol::v1::Project>, ProjectError> list(const CatalogScope& scope);
[[nodiscard]] std::expected<dovek_protocol::v1::Project, ProjectError> create(
    const CatalogScope& scope, const dovek_protocol::v1::ProjectCreateRequest& request);
[[nodiscard]] std::expected<dovek_protocol::v1::Project, ProjectError> update(
    const CatalogScope& scope, const dovek_protocol::v1::ProjectUpdateRequest& request);
// The projects that remain.
[[nodiscard]] std::expected<std::vector<dovek_protocol::v1::Project>, ProjectError> remove(
    const CatalogScope& scope, const dovek_protocol::v1::ProjectDeleteRequest& request);

// The trimmed name, 1 to 120 characters without control characters.
[[nodiscard]] std::expected<std::string, ProjectError> validate_name(std::string_view name);
// The canonical folder texts, in the given order: 1 to 32 folders, none inside another.
[[nodiscard]] std::expected<std::vector<std::string>, ProjectError> validate_folders(
    const std::optional<workspace::Workspace>& workspace, const std::vector<std::string>& folders);

namespace store {

// `app-server/projects/<sha256 of the account id>.json` under the state root.
std::filesystem::path catalog_path(const std::filesystem::path& state_dir, std::string_view account_id);
// The catalog's lock file, held exclusively until the returned file is closed.
[[nodiscard]] std::expected<dovek_fs::file::Fd, ProjectError> lock_catalog(const std::filesystem::path& state_dir,
                                                                           const std::filesystem::path& catalog);
// The stored projects; a missing file has none.
[[nodiscard]] std::expected<std::vector<StoredProject>, ProjectError> read_catalog(
    const std::filesystem::path& catalog);

}  // namespace store

}  // namespace dovek_app_server::projects
