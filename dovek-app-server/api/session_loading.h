#pragma once

// Turns a conversation the engine has assembled (a fresh session or a resumed one) into a loaded
// live session with an identity of its own. Nothing is entered into the hub and no client is
// attached here: the caller does both.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {
class LiveSession;
struct TurnHost;
}  // namespace dovek_app_server::live

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::session_loading {

struct SessionLoad {
  dovek_core::session::ChatSession session;
  std::shared_ptr<AppServer> server;
  std::filesystem::path cwd;
  std::string account;
  bool unattended = false;
};

// A random version-4 UUID, lower-case and hyphenated: a new thread id at every load.
[[nodiscard]] std::expected<std::string, dovek_protocol::v1::Error> new_thread_id();

[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<live::LiveSession>, dovek_protocol::v1::Error>>
load_session(SessionLoad load);

// What the turns of a session run with on this connection's server.
live::TurnHost turn_host(const AppServer& app);

}  // namespace dovek_app_server::api::session_loading
