#pragma once

// The account subcommands: `login` (browser sign-in with a loopback callback, or device code),
// `logout` and `whoami`.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/storage.h"
#include "dovek-cli/cli.h"
#include "dovek-cli/error.h"

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::login {

enum class RemoteSession : uint8_t { RemoteShell, NoGraphicalDisplay, Local };

// A remote shell when SSH_CONNECTION, SSH_CLIENT, SSH_TTY or MOSH_CONNECTION holds non-blank
// text; no graphical display when neither DISPLAY nor WAYLAND_DISPLAY is set; local otherwise.
RemoteSession is_remote_session(const dovek_env::Environment& env);

struct LoginContext {
  dovek_auth::oauth::OAuthConfig config;
  std::shared_ptr<dovek_auth::storage::TokenStorage> storage;
  dovek_auth::oauth::BrowserOpener opener;
  RemoteSession session = RemoteSession::Local;
};

// Signs in by the chosen method, prints the result line on standard error and leaves the login
// stored; a login without a stable account identity is removed again and is an error.
[[nodiscard]] dovek_async::Async<std::expected<void, CliError>> run(LoginArgs args, LoginContext context,
                                                                    dovek_async::Executor blocking);

// Forgets the login of the active token storage and prints "Logged out." on standard error.
[[nodiscard]] std::expected<void, CliError> logout();

// The lines that `whoami` prints about the active token storage and its login.
[[nodiscard]] std::expected<std::string, CliError> whoami();

}  // namespace velmora::cmd::login
