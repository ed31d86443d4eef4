#include "dovek-cli/cmd/app_server/remote_host.h"

#include "dovek-remote/relay.h"

namespace velmora::cmd::app_server::daemon {

inline constexpr std::string_view kNoRelay = "This Velmora cannot connect to the relay yet.";

dovek_remote::supervisor::HostFactory make_host(const dovek_config::Config& config) {
  return [address = std::string(config.resolved_managed_agents_url())](const dovek_remote::config::RemoteControl&)
             -> std::expected<std::shared_ptr<dovek_remote::host::Host>, dovek_remote::Error> {
    auto relay = dovek_remote::relay::Relay::create(address);
    if (!relay) return std::unexpected(relay.error());
    return std::unexpected(dovek_remote::Error::failed(std::string(kNoRelay)));
  };
}

std::shared_ptr<dovek_remote::supervisor::Supervisor> remote_supervisor(const dovek_config::paths::Paths& paths,
                                                                        const dovek_config::Config& config,
                                                                        dovek_remote::supervisor::HostFactory hosts) {
  if (!hosts) hosts = make_host(config);
  return dovek_remote::supervisor::Supervisor::create(paths, std::move(hosts));
}

}  // namespace velmora::cmd::app_server::daemon
