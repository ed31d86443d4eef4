#include "dovek-app-server/server.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-app-server/connection.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "env/environment.h"

namespace dovek_app_server::server {

struct ServerName::Cell {
  mutable std::shared_mutex mu;
  std::string text;
};

ServerName ServerName::from(std::string_view text) {
  ServerName name;
  name.cell_ = std::make_shared<Cell>();
  name.cell_->text = std::string(text);
  return name;
}

std::string ServerName::get() const {
  if (!cell_) return {};
  std::shared_lock lock(cell_->mu);
  return cell_->text;
}

void ServerName::set(std::string_view text) const {
  if (!cell_) return;
  std::unique_lock lock(cell_->mu);
  cell_->text = std::string(text);
}

Server::Server(dovek_config::paths::Paths paths, dovek_config::Config config, Credentials credentials, Origin origin,
               dovek_async::Executor blocking)
    : paths_(std::move(paths)),
      config_(std::make_shared<const dovek_config::Config>(std::move(config))),
      credentials_(std::move(credentials)),
      origin_(std::move(origin)),
      blocking_(std::move(blocking)) {}

std::expected<std::shared_ptr<Server>, error::Error> Server::create(dovek_config::paths::Paths paths,
                                                                    dovek_config::Config config,
                                                                    Credentials credentials, Origin origin,
                                                                    dovek_async::Executor blocking) {
  // Only made sure of here: each connection loads the record again.
  if (auto record = state::load_or_create_installation(paths); !record)
    return std::unexpected(error::Error::State{record.error()});
  return std::shared_ptr<Server>(
      new Server(std::move(paths), std::move(config), std::move(credentials), std::move(origin), std::move(blocking)));
}

std::optional<workspace::Workspace> Server::machine_workspace() const {
  std::lock_guard lock(workspace_mu_);
  if (!machine_) {
    // Left to each connection when it fails: its requests then report why.
    if (auto made = workspace::allowed_roots(*config_, paths_, dovek_env::Environment::capture())) machine_ = *made;
  }
  return machine_;
}

dovek_async::Async<std::expected<Connection, error::Error>> Server::connect(transport::InboundReceiver inbound,
                                                                            bool remote, Credentials credentials) {
  auto self = shared_from_this();  // kept until the connection is set up
  auto ex = co_await dovek_async::current_executor();
  auto channel = transport::channel(ex);
  auto load =
      dovek_async::run_blocking(blocking_, [paths = paths_] { return state::load_or_create_installation(paths); });
  auto record = co_await std::move(load);
  if (!record) co_return std::unexpected(error::Error::State{record.error()});
  Origin origin = origin_;
  origin.remote = remote;
  if (!origin.workspace) {
    auto building = dovek_async::run_blocking(blocking_, [self] { return self->machine_workspace(); });
    origin.workspace = co_await std::move(building);
  }
  connection::Client client{.paths = paths_,
                            .config = config_,
                            .origin = std::move(origin),
                            .credentials = std::move(credentials),
                            .installation = std::move(*record),
                            .blocking = blocking_};
  auto task =
      dovek_async::spawn(ex, connection::serve(std::move(client), std::move(channel.outbound), std::move(inbound)));
  co_return Connection{.task = std::move(task), .receiver = std::move(channel.receiver)};
}

}  // namespace dovek_app_server::server
