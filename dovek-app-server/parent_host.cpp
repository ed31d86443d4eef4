/*
 * Puts together a server whose credentials come from a parent process, and applies the workspace
 * folders that the parent sends later. Credential requests and the answers to workspace updates
 * leave through one outbound channel, whose receiver the host keeps for the link's writer.
 */
#include "dovek-app-server/parent_host.h"

#include "async/loop.h"
#include "dovek-app-server/hub.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::parent_host {

std::expected<ParentHost, error::Error> ParentHost::create(dovek_config::paths::Paths paths,
                                                           dovek_config::Config config, uint64_t auth_epoch,
                                                           server::Origin origin,
                                                           std::shared_ptr<workspace::parent::ParentRoots> roots,
                                                           dovek_async::Executor ex, dovek_async::Executor blocking) {
  if (!origin.hub || origin.hub->is_exclusive())
    return std::unexpected(error::Error::Io{"A parent host requires a shared session hub"});
  auto link = transport::channel(ex);
  auto credentials =
      std::make_shared<parent_credentials::ParentCredentials>(link.outbound, auth_epoch, dovek_async::loop_of(ex));
  // A share of its own, because `origin` is moved into the server below while the hub is still
  // needed after it.
  auto hub = origin.hub;
  // A workspace already set in the origin takes precedence over the parent's folders.
  if (!origin.workspace && roots) origin.workspace = workspace::Workspace::parent(roots);
  auto made =
      server::Server::create(std::move(paths), std::move(config), credentials, std::move(origin), std::move(blocking));
  if (!made) return std::unexpected(std::move(made.error()));
  // Done only once the server exists, so a failed creation starts no reaper on the shared hub.
  hub->set_stoppable();
  hub::SessionHub::spawn_reaper(hub, ex);
  return ParentHost(std::move(*made), std::move(credentials), std::move(link.outbound), std::move(link.receiver),
                    std::move(roots));
}

std::expected<void, error::Error> ParentHost::update_workspaces(dovek_protocol::v1::ParentWorkspaceUpdate update) {
  // The checks run left to right and replace() comes last, so an empty id or one of 129 bytes
  // leaves the folders as they were.
  const bool accepted = !update.id.empty() && update.id.size() <= kMaxUpdateIdBytes && roots_ &&
                        roots_->replace(update.paths).has_value();
  dovek_protocol::v1::ServerFrame frame;
  auto& answer = frame.set_parent_workspace_updated();
  // Moved only after its length was checked; a refusal carries the id back too.
  answer.id = std::move(update.id);
  if (accepted) {
    answer.set_accepted().accepted = true;
  } else {
    auto& e = answer.set_error();
    e.code = dovek_protocol::v1::ErrorCode::InvalidParams;
    e.message = std::string(kInvalidSnapshot);
  }
  if (auto sent = outbound_.send(frame); !sent) return std::unexpected(error::Error::Transport{sent.error()});
  return {};
}

}  // namespace dovek_app_server::parent_host
