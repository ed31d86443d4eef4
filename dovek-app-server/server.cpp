#include "dovek-app-server/server.h"

#include <utility>

#include "async/awaitable.h"
#include "async/published.h"
#include "async/race.h"
#include "dovek-app-server/connection.h"
#include "dovek-app-server/recovery.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-protocol/v1/codec.h"
#include "env/environment.h"

namespace dovek_app_server::server {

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
  auto current = machine_.load(std::memory_order_acquire);
  if (current) return *current;
  // Left to each connection when it fails: its requests then report why.
  auto made = workspace::allowed_roots(*config_, paths_, dovek_env::Environment::capture());
  if (!made) return std::nullopt;
  return *dovek_async::keep_first(machine_, std::make_shared<const workspace::Workspace>(std::move(*made)));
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

namespace dovek_app_server::recovery {

using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::Request;

namespace {

class ServerConnection final : public Connection {
 public:
  explicit ServerConnection(std::shared_ptr<server::Server> server) : server_(std::move(server)) {}

  dovek_async::Async<Answer> send_request(Request request) override {
    if (!attached_) {
      auto ex_op = dovek_async::current_executor();
      auto ex = co_await std::move(ex_op);
      auto in = transport::inbound(ex, 1);
      auto connect_op = server_->connect(std::move(in.receiver), /*remote=*/false, server_->credentials());
      auto connected = co_await std::move(connect_op);
      if (!connected)
        co_return std::unexpected(ErrorReply{.code = ErrorCode::Internal, .message = connected.error().to_string()});
      sender_.emplace(std::move(in.sender));
      attached_.emplace(std::move(*connected));
    }
    const uint64_t id = request.id;
    dovek_protocol::v1::ClientFrame frame;
    frame.set_request() = std::move(request);
    auto encoded = dovek_protocol::v1::encode_frame(frame);
    if (!encoded) co_return std::unexpected(ErrorReply{});
    auto send_op = sender_->send(encoded->substr(4));
    if (!co_await std::move(send_op)) co_return std::unexpected(ErrorReply{});
    for (;;) {
      auto next_op = attached_->receiver.next();
      auto bytes = co_await std::move(next_op);
      if (!bytes) co_return std::unexpected(ErrorReply{});
      auto decoded = dovek_protocol::v1::decode_server_frame(std::string_view(*bytes).substr(4));
      if (!decoded) continue;
      const auto* response = decoded->response();
      if (response && response->id == id) co_return answer_of(*response);
    }
  }

  dovek_async::Async<void> disconnect() override {
    if (!attached_) co_return;
    sender_.reset();  // the end of the input ends the connection
    auto join_op = attached_->task.join();
    (void)co_await std::move(join_op);
  }

 private:
  std::shared_ptr<server::Server> server_;
  std::optional<transport::InboundSender> sender_;
  std::optional<server::Connection> attached_;
};

}  // namespace

std::unique_ptr<Connection> server_connection(std::shared_ptr<server::Server> server) {
  return std::make_unique<ServerConnection>(std::move(server));
}

}  // namespace dovek_app_server::recovery
