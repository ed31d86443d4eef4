#include "daemon-link/session_transport.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/waiters.h"
#include "dovek-protocol/v1/codec.h"

namespace dovek_daemon_link::session_transport {

namespace {

// Client frames queued for the in-process server before the pump waits.
constexpr size_t kInboundCapacity = 64;
constexpr size_t kPrefix = 4;

}  // namespace

dovek_async::Async<void> pump_outbound(dovek_client::transport::OutgoingReceiver client,
                                       dovek_app_server::transport::InboundSender server) {
  for (;;) {
    auto next = client.next();
    auto message = co_await std::move(next);
    if (!message) co_return;
    auto bytes = dovek_protocol::v1::encode_frame(*message);
    if (!bytes) continue;  // a frame too large is the client's to refuse; nothing reaches the server
    auto send = server.send(bytes->substr(kPrefix));
    if (!co_await std::move(send)) co_return;
  }
}

dovek_async::Async<void> pump_inbound(std::shared_ptr<dovek_app_server::transport::OutboundReceiver> server,
                                      dovek_client::transport::IncomingSender client) {
  // A vanished client closes the server's queue, which wakes the wait below.
  client.on_receiver_gone([server] { server->close(); });
  for (;;) {
    auto next = server->next();
    auto frame = co_await std::move(next);
    if (!frame) co_return;
    auto send = client.send(dovek_client::transport::Incoming(frame->substr(kPrefix)));
    if (!co_await std::move(send)) co_return;
  }
}

dovek_async::Async<void> relay_send_loop(dovek_client::transport::OutgoingReceiver outgoing,
                                         dovek_remote::control::RemoteStream stream,
                                         dovek_client::transport::IncomingSender client) {
  for (;;) {
    auto next = outgoing.next();
    auto message = co_await std::move(next);
    if (!message) co_return;
    auto bytes = dovek_protocol::v1::encode_frame(*message);
    if (!bytes) continue;  // as above: the client refuses a frame too large
    auto send = dovek_remote::control::send(stream, bytes->substr(kPrefix));
    auto sent = co_await std::move(send);
    if (!sent) {
      auto end = client.send(dovek_client::transport::Incoming(
          std::unexpected(dovek_client::ClientError::transport(sent.error().message))));
      co_await std::move(end);
      co_return;
    }
  }
}

dovek_async::Async<void> relay_receive_loop(dovek_remote::control::RemoteStream stream,
                                            dovek_client::transport::IncomingSender client) {
  // The client's end wakes the wait for the relay, which may last as long as the session.
  auto gone = std::make_shared<dovek_async::Waiters>();
  auto left = std::make_shared<std::atomic<bool>>(false);
  client.on_receiver_gone([gone, left] {
    left->store(true);
    gone->notify_all();
  });
  for (;;) {
    std::optional<std::expected<std::string, dovek_remote::control::Status>> got;
    auto race = dovek_async::first_of(dovek_async::into(dovek_remote::control::receive(stream), got),
                                      dovek_async::wait_until(gone, [left] { return left->load(); }));
    co_await std::move(race);
    if (!got) co_return;
    if (!*got) {
      auto end = client.send(dovek_client::transport::Incoming(
          std::unexpected(dovek_client::ClientError::transport(got->error().message))));
      co_await std::move(end);
      co_return;
    }
    auto send = client.send(dovek_client::transport::Incoming(**got));
    if (!co_await std::move(send)) co_return;
  }
}

dovek_async::Async<std::expected<InProcess, velmora_program::CliError>> connect(
    std::shared_ptr<dovek_app_server::server::Server> server) {
  using Out = std::expected<InProcess, velmora_program::CliError>;
  auto ex = co_await dovek_async::current_executor();
  auto [sender, receiver] = dovek_app_server::transport::inbound(ex, kInboundCapacity);
  auto op = server->connect(std::move(receiver), /*remote=*/false, server->credentials());
  auto connected = co_await std::move(op);
  if (!connected) co_return Out(std::unexpected(velmora_program::CliError(connected.error().to_string())));
  auto [frames, peer] = dovek_client::transport::Frames::pair(ex);
  auto frames_out = std::make_shared<dovek_app_server::transport::OutboundReceiver>(std::move(connected->receiver));
  dovek_async::detach(ex, pump_outbound(std::move(peer.outgoing), std::move(sender)));
  dovek_async::detach(ex, pump_inbound(std::move(frames_out), std::move(peer.incoming)));
  auto started = dovek_client::SessionClient::create(ex, std::move(frames));
  co_return Out(InProcess{.client = std::move(started.client),
                          .notifications = std::move(started.notifications),
                          .connection = std::move(connected->task)});
}

}  // namespace dovek_daemon_link::session_transport
