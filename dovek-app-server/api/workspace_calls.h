#pragma once

// The requests that act on the server's workspace rather than on a thread: folders listed and
// made, files read, the machine's projects kept, a repository's working changes. Every one does
// its file and Git work off the async threads, on copies of what it needs.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::workspace_calls {

template <class T>
using Reply = dovek_async::Async<std::expected<T, dovek_protocol::v1::Error>>;

[[nodiscard]] Reply<dovek_protocol::v1::DirectoryListing> list_directory(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::DirectoryListRequest request);
// Answers with the listing of the new folder.
[[nodiscard]] Reply<dovek_protocol::v1::DirectoryListing> create_directory(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::DirectoryCreateRequest request);
// A path outside the workspace may still be a visual's source file in the account's library,
// for a client on this machine only.
[[nodiscard]] Reply<dovek_protocol::v1::FileContent> read_file(std::shared_ptr<AppServer> app,
                                                               dovek_protocol::v1::FileReadRequest request);

[[nodiscard]] Reply<dovek_protocol::v1::ProjectListResponse> list_projects(std::shared_ptr<AppServer> app);
[[nodiscard]] Reply<dovek_protocol::v1::Project> create_project(std::shared_ptr<AppServer> app,
                                                                dovek_protocol::v1::ProjectCreateRequest request);
[[nodiscard]] Reply<dovek_protocol::v1::Project> update_project(std::shared_ptr<AppServer> app,
                                                                dovek_protocol::v1::ProjectUpdateRequest request);
// Answers with the projects that remain.
[[nodiscard]] Reply<dovek_protocol::v1::ProjectListResponse> delete_project(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::ProjectDeleteRequest request);

// The working changes of the repository that holds `cwd`; a folder in no repository gets the
// not-a-repository state. The folder and the repository root must both be admitted.
[[nodiscard]] Reply<dovek_protocol::v1::WorkspaceChanges> workspace_changes(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::WorkspaceChangesRequest request);

}  // namespace dovek_app_server::api::workspace_calls
