#include "dovek-app-server/api/session_services.h"

#include "dovek-app-server/live/session_parts.h"

namespace dovek_app_server::api::session_services {

std::expected<void, dovek_protocol::v1::Error> start(const ServiceRequest& request, live::SessionServices& services) {
  (void)request;
  // Not enabled: no memory runtime, no local agents, and no desktop services on this platform.
  services.memory = nullptr;
  services.agents = nullptr;
  services.desktop = nullptr;
  return {};
}

}  // namespace dovek_app_server::api::session_services
