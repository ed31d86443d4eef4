#pragma once

// The task of one client connection: a reader that sorts each inbound frame into a lane, a
// request queue answered one request at a time in arrival order, and short side tasks for the
// answers that must not wait behind it (turn interrupts, approval and user-input answers,
// suggestion cancels). Every request gets exactly one reply, matched by its id.

#include <chrono>
#include <cstddef>
#include <memory>

#include "async/awaitable.h"
#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/origin.h"
#include "dovek-app-server/state.h"
#include "dovek-app-server/transport.h"

namespace dovek_app_server::connection {

// What the connection's API state is built from.
struct Client {
  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;
  server::Origin origin;
  server::Credentials credentials;
  state::Installation installation;
  dovek_async::Executor blocking;  // the pool for the connection's file work
};

inline constexpr size_t kRequestQueueCapacity = 16;
inline constexpr size_t kSideTaskLimit = 16;
inline constexpr std::chrono::seconds kRequestDrainTimeout{10};

// Methods answered beside the queue.
bool runs_beside_queue(uint32_t method);

// Ends at the end of the input once the queued requests are answered (or abandoned after 10 s:
// RequestDrainTimeout), at an error item or a frame that ends the connection (that error), or once
// the failure signal holds an error (that error). The connection is detached from its session
// and its terms forgotten in every case.
[[nodiscard]] dovek_async::Async<server::ConnectionResult> serve(Client client, transport::Outbound outbound,
                                                                 transport::InboundReceiver inbound);

}  // namespace dovek_app_server::connection
