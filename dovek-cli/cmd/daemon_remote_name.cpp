/*
 * Picks the remote-control name from a two-layered load result, error outside and absence inside,
 * where either one falls back to `given`.
 */
#include "dovek-cli/cmd/daemon_remote_name.h"

#include "dovek-remote/config.h"

namespace velmora::cmd::app_server::daemon {

std::string remote_control_name(const dovek_config::paths::Paths& paths, std::string_view given) {
  auto settings = dovek_remote::config::RemoteControl::load(paths);
  if (settings && *settings) return std::move((*settings)->name);
  return std::string(given);
}

}  // namespace velmora::cmd::app_server::daemon
