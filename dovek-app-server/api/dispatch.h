#pragma once

// One request of one connection, from admission to its reply: initialize first, the remote
// host's sign-in, the stopping server for work-starting methods, the viewer that lost its
// session, then the method's handler. Every lane of the connection reaches handlers only here.

#include <cstdint>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {

class AppServer;

inline constexpr const char* kNoKnownMethod = "request has no known method";
inline constexpr const char* kNotInitialized = "app-server is not initialized";
inline constexpr const char* kHostSignIn =
    "This host's sign-in changed or is unavailable; reconnect remote control after signing in";
inline constexpr const char* kOtherViewer = "This session is open in another viewer; select it again to take control";
inline constexpr const char* kDaemonUpdate = "Daemon updates are handled by the host maintenance connection";
// The error of a request that reached a table of handlers without a row for its method: every
// method has one, so this is a fault of the server, named by the method's number.
std::string no_handler(uint32_t method);

// Methods that start or change work: they hold a permit of the hub's gate while they run.
bool starts_work(uint32_t method);
// Methods answered for a connection whose session another viewer has taken.
bool skips_viewer_check(const dovek_protocol::v1::Request& request);

// The response for `request`, under its id.
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::Response> handle_request(std::shared_ptr<AppServer> app,
                                                                              dovek_protocol::v1::Request request);

}  // namespace dovek_app_server::api
