#pragma once

// The name under which the daemon offers remote control.

#include <string>
#include <string_view>

namespace dovek_config::paths {
class Paths;
}

namespace velmora::cmd::app_server::daemon {

// The name kept in the remote-control settings; the name the daemon was started with when
// there are no settings or they cannot be read.
std::string remote_control_name(const dovek_config::paths::Paths& paths, std::string_view given);

}  // namespace velmora::cmd::app_server::daemon
