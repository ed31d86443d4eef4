#pragma once

// A server run on behalf of a parent process: the server itself, the credentials it borrows from
// the parent, and the parent link over which the parent answers credential requests and grants
// the workspace folders.

#include <cstdint>
#include <expected>
#include <memory>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/parent_credentials.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/parent.h"

namespace dovek_protocol::v1 {
struct ParentWorkspaceUpdate;
}

namespace dovek_app_server::parent_host {

inline constexpr size_t kMaxUpdateIdBytes = 128;
inline constexpr std::string_view kInvalidSnapshot =
    "The native workspace snapshot is invalid; select the folders again";

class ParentHost {
 public:
  // Refuses an exclusive hub before anything is made. Otherwise makes the parent link's channel
  // on `ex`, the parent credentials under `auth_epoch` and the server, then makes the hub
  // stoppable and starts its reaper on `ex`. `roots` are the folders the parent grants; without
  // them the server's workspace admission is fixed and updates are refused.
  [[nodiscard]] static std::expected<ParentHost, error::Error> create(
      dovek_config::paths::Paths paths, dovek_config::Config config, uint64_t auth_epoch, server::Origin origin,
      std::shared_ptr<workspace::parent::ParentRoots> roots, dovek_async::Executor ex, dovek_async::Executor blocking);

  // Applies the parent's folders and answers it; only a failed answer is an error (Transport).
  [[nodiscard]] std::expected<void, error::Error> update_workspaces(dovek_protocol::v1::ParentWorkspaceUpdate update);

  const std::shared_ptr<server::Server>& server() const { return server_; }
  const std::shared_ptr<parent_credentials::ParentCredentials>& credentials() const { return credentials_; }
  const transport::Outbound& outbound() const { return outbound_; }
  // The frames for the parent, for the writer of the parent link; taken once.
  transport::OutboundReceiver take_receiver() { return std::move(*receiver_); }

 private:
  ParentHost(std::shared_ptr<server::Server> server, std::shared_ptr<parent_credentials::ParentCredentials> credentials,
             transport::Outbound outbound, transport::OutboundReceiver receiver,
             std::shared_ptr<workspace::parent::ParentRoots> roots)
      : server_(std::move(server)),
        credentials_(std::move(credentials)),
        outbound_(std::move(outbound)),
        receiver_(std::make_shared<transport::OutboundReceiver>(std::move(receiver))),
        roots_(std::move(roots)) {}

  std::shared_ptr<server::Server> server_;
  std::shared_ptr<parent_credentials::ParentCredentials> credentials_;
  transport::Outbound outbound_;
  std::shared_ptr<transport::OutboundReceiver> receiver_;
  std::shared_ptr<workspace::parent::ParentRoots> roots_;
};

}  // namespace dovek_app_server::parent_host
