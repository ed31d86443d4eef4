#pragma once

// Whether a browser can be opened here: the account sign-in and the MCP servers' OAuth sign-in
// both fall back to a device code or a printed link when it cannot.

#include <cstdint>

namespace dovek_env {
class Environment;
}

namespace velmora_program::remote_session {

enum class RemoteSession : uint8_t { RemoteShell, NoGraphicalDisplay, Local };

// A remote shell when SSH_CONNECTION, SSH_CLIENT, SSH_TTY or MOSH_CONNECTION holds non-blank
// text; no graphical display when neither DISPLAY nor WAYLAND_DISPLAY is set; local otherwise.
RemoteSession is_remote_session(const dovek_env::Environment& env);

}  // namespace velmora_program::remote_session
