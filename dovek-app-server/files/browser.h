#pragma once

// The file browser of the server's clients: folders listed, folders made and files read, only
// inside the workspace. Blocking file work: callers run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "dovek-app-server/workspace/workspace.h"
#include "dovek-file-view/read.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::files {

inline constexpr size_t kMaxEntries = 5000;
// Counted as the sum of each listed entry's name length plus 24.
inline constexpr size_t kNameBudget = 786432;

// The listing of a folder the workspace admits ("path must be a folder" for anything else).
[[nodiscard]] std::expected<dovek_protocol::v1::DirectoryListing, workspace::WorkspaceError> list(
    const workspace::Workspace& workspace, const std::string& path);

// A new folder `name` in `parent`, and its listing.
[[nodiscard]] std::expected<dovek_protocol::v1::DirectoryListing, workspace::WorkspaceError> create(
    const workspace::Workspace& workspace, const std::string& parent, const std::string& name);

// A file the workspace admits, as the file viewer shows it.
[[nodiscard]] std::expected<dovek_file_view::FileView, workspace::WorkspaceError> read(
    const workspace::Workspace& workspace, const std::string& path,
    const std::optional<dovek_file_view::ImageCursor>& cursor);

// The entries of a canonical folder, within the limits.
[[nodiscard]] std::expected<dovek_protocol::v1::DirectoryListing, workspace::WorkspaceError> listing(
    const workspace::Workspace& workspace, const std::filesystem::path& folder);

// The viewer's result in its wire form.
dovek_protocol::v1::FileContent to_wire(dovek_file_view::FileView view);

}  // namespace dovek_app_server::files
