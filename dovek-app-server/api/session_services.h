#pragma once

// The per-session services a loaded session of this server starts besides its tools: long-term
// memory and the local agent runtime of its subagents. Neither is enabled on this server yet, so
// a session gets none and its tools run without them; their start belongs here, where loading
// asks for them before the session's tool set is built.

#include <expected>
#include <filesystem>
#include <string>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {
struct SessionServices;
}

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::session_services {

struct ServiceRequest {
  const AppServer& app;
  std::string session_id;
  std::string thread_id;
  std::filesystem::path cwd;
  std::string account;
  bool side = false;
};

// Fills in the services `request` is given; a refusal ends the load with its code and text.
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> start(const ServiceRequest& request,
                                                                   live::SessionServices& services);

}  // namespace dovek_app_server::api::session_services
