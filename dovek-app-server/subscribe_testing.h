#pragma once

// Subscribing to a loaded session from a test's own thread: on the session's loop, where a
// connection subscribes and lets go.

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/transport.h"
#include "testing/block_on.h"

namespace dovek_app_server::server_testing {

// Gives the session's thread or its error.
template <class S>
auto subscribe_on_loop(dovek_async::Executor ex, const S& session, subscribers::ClientId client,
                       const transport::Outbound& outbound, subscribers::Watcher watcher) {
  return dovek_testing::block_on_value(
      std::move(ex), session.loop().call([&] { return session.subscribe(client, outbound, std::move(watcher)); }));
}

template <class S>
void unsubscribe_on_loop(dovek_async::Executor ex, const S& session, subscribers::ClientId client) {
  dovek_testing::block_on_value(std::move(ex), session.loop().call([&] {
    session.unsubscribe(client);
    return true;
  }));
}

}  // namespace dovek_app_server::server_testing
