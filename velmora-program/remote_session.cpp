#include "velmora-program/remote_session.h"

#include "env/environment.h"
#include "text/utf8.h"

namespace velmora_program::remote_session {

RemoteSession is_remote_session(const dovek_env::Environment& env) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "MOSH_CONNECTION"}) {
    auto v = env.get(name);
    if (v && dovek_text::is_valid_utf8(*v) && !dovek_text::trim_white_space(*v).empty())
      return RemoteSession::RemoteShell;
  }
  // No browser can open without a display server to show it on.
  if (!env.get("DISPLAY") && !env.get("WAYLAND_DISPLAY")) return RemoteSession::NoGraphicalDisplay;
  return RemoteSession::Local;
}

}  // namespace velmora_program::remote_session
