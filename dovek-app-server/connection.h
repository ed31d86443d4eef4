#pragma once

// The connection task: reads a client's inbound frames in order and answers each one.
//
// This is the least task that keeps a connection honest until the request router lands: a body
// that is no ClientFrame gets the invalid-frame reply, and every request gets an error reply
// saying that this server cannot serve it yet. The router replaces `serve`'s body; the
// transport's behaviour around it (ends, failures, drains) stays.

#include <memory>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/state.h"
#include "dovek-app-server/transport.h"

namespace dovek_app_server::connection {

// What the connection's API state is built from.
struct Client {
  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;
  server::Origin origin;
  server::Server::Credentials credentials;
  state::Installation installation;
};

// The reply to a request this server cannot serve yet.
inline constexpr const char* NOT_SERVED_YET = "This request cannot be served by this server yet";

// Ends at the end of the input, at an error item (that error), or once the failure signal holds
// an error (that error).
[[nodiscard]] dovek_async::Async<server::ConnectionResult> serve(Client client, transport::Outbound outbound,
                                                                 transport::InboundReceiver inbound);

}  // namespace dovek_app_server::connection
