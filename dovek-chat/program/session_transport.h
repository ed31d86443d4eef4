#pragma once

// A front end's session client on an app-server inside this process: an in-process frame pair
// whose peer side two pump tasks connect to one connection of the server.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"
#include "dovek-cli/base/error.h"
#include "dovek-client/client.h"
#include "dovek-client/transport.h"

namespace velmora::cmd::session_transport {

// The client's messages, encoded, into the server's inbound queue; ends when either side closes.
[[nodiscard]] dovek_async::Async<void> pump_outbound(dovek_client::transport::OutgoingReceiver client,
                                                     dovek_app_server::transport::InboundSender server);
// The server's frames to the client; ends when the server's queue ends or the client goes.
[[nodiscard]] dovek_async::Async<void> pump_inbound(
    std::shared_ptr<dovek_app_server::transport::OutboundReceiver> server,
    dovek_client::transport::IncomingSender client);

struct InProcess {
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  // The server's task for this connection.
  dovek_async::TaskHandle<dovek_app_server::server::ConnectionResult> connection;
};

// A local (not remote) connection to `server` with its own credentials, and a client over it.
[[nodiscard]] dovek_async::Async<std::expected<InProcess, CliError>> connect(
    std::shared_ptr<dovek_app_server::server::Server> server);

}  // namespace velmora::cmd::session_transport
