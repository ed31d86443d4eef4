#pragma once

// The fork requests: the worktree a fork of the viewed thread could get, and the fork itself, of
// the viewed thread or of a saved session (forked as the loaded session when the hub holds it).
// The fork is opened as a new live session in the hub; the connection stays on its thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/api/fork.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::fork {

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadForkOptions, dovek_protocol::v1::Error>>
fork_options(std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadForkOptionsRequest request);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>> fork_thread(
    std::shared_ptr<AppServer> app, dovek_protocol::v1::ThreadForkRequest request);

// Opens the saved fork `fork_id` working in `folder` as a live session and enters it into the hub:
// with the effort and serving mode `carried` from a loaded source, else the configured ones.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>> open_fork(
    std::shared_ptr<AppServer> app, std::string fork_id, std::filesystem::path folder,
    std::optional<CarriedSettings> carried = std::nullopt);

}  // namespace dovek_app_server::api::fork
