#pragma once

// The connection state most server tests start from: a local, non-remote connection of an
// exclusive hub over the built-in configuration, with the state under `state_root`.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/server.h"

namespace dovek_app_server::api::app_testing {

inline std::shared_ptr<AppServer> local_app(const std::filesystem::path& state_root,
                                            server::Server::Credentials credentials, transport::Outbound outbound,
                                            dovek_async::Runtime& rt, uint8_t host_kind = 0) {
  return AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root(state_root).value(),
                                 .config = std::make_shared<const dovek_config::Config>(),
                                 .credentials = std::move(credentials),
                                 .outbound = std::move(outbound),
                                 .origin = {.name = server::ServerName::from("Test server"),
                                            .hub = hub::SessionHub::exclusive(),
                                            .memory = nullptr,
                                            .remote = false,
                                            .host_kind = host_kind,
                                            .runtime = &rt},
                                 .installation = {.installation_id = "install-1", .created_at = {}},
                                 .blocking = rt.blocking_executor()});
}

}  // namespace dovek_app_server::api::app_testing
