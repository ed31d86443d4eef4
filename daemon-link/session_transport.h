#pragma once

// A front end's session client on a server that is not at the other end of a Unix socket: an
// in-process frame pair whose peer side two pump tasks connect to one connection of an
// app-server inside this process, or to a relay stream to another machine.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"
#include "dovek-client/client.h"
#include "dovek-client/transport.h"
#include "dovek-remote/control.h"
#include "velmora-program/error.h"

namespace dovek_daemon_link::session_transport {

// The client's messages, encoded, into the server's inbound queue; ends when either side closes.
[[nodiscard]] dovek_async::Async<void> pump_outbound(dovek_client::transport::OutgoingReceiver client,
                                                     dovek_app_server::transport::InboundSender server);
// The server's frames to the client; ends when the server's queue ends or the client goes.
[[nodiscard]] dovek_async::Async<void> pump_inbound(
    std::shared_ptr<dovek_app_server::transport::OutboundReceiver> server,
    dovek_client::transport::IncomingSender client);

// The client's messages, encoded, to the machine at the other end of `stream`, one Send each and
// in order; ends when the client's channel closes. A send that fails ends the client's connection
// with its status, as the last item handed to `client`: its request would wait for ever.
[[nodiscard]] dovek_async::Async<void> relay_send_loop(dovek_client::transport::OutgoingReceiver outgoing,
                                                       dovek_remote::control::RemoteStream stream,
                                                       dovek_client::transport::IncomingSender client);
// The machine's frames to the client, each one incoming item; ends when the client goes, or when
// the relay ends the stream, whose status is then the item that ends the client's connection.
[[nodiscard]] dovek_async::Async<void> relay_receive_loop(dovek_remote::control::RemoteStream stream,
                                                          dovek_client::transport::IncomingSender client);

struct InProcess {
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  // The server's task for this connection.
  dovek_async::TaskHandle<dovek_app_server::server::ConnectionResult> connection;
};

// A local (not remote) connection to `server` with its own credentials, and a client over it.
[[nodiscard]] dovek_async::Async<std::expected<InProcess, velmora_program::CliError>> connect(
    std::shared_ptr<dovek_app_server::server::Server> server);

}  // namespace dovek_daemon_link::session_transport
