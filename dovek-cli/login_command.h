#pragma once

// The account subcommands: `login` (browser sign-in with a loopback callback, or device code),
// `logout` and `whoami`.

#include <expected>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/storage.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"
#include "velmora-program/remote_session.h"

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::login {

struct LoginContext {
  dovek_auth::oauth::OAuthConfig config;
  std::shared_ptr<dovek_auth::storage::TokenStorage> storage;
  dovek_auth::oauth::BrowserOpener opener;
  velmora_program::remote_session::RemoteSession session = velmora_program::remote_session::RemoteSession::Local;
};

// Signs in by the chosen method, prints the result line on standard error and leaves the login
// stored; a login without a stable account identity is removed again and is an error.
[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> run(velmora_program::LoginArgs args,
                                                                                     LoginContext context,
                                                                                     dovek_async::Executor blocking);

// Forgets the login of the active token storage and prints "Logged out." on standard error.
[[nodiscard]] std::expected<void, velmora_program::CliError> logout();

// The lines that `whoami` prints about the active token storage and its login.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> whoami();

}  // namespace velmora::cmd::login
