// Runs the interactive chat with a stand-in for the account sign-in dialog, for the tests that
// check the sign-in gate in a real terminal. The stand-in shows "sign-in dialog: REASON" and
// waits for a key: y signs in (saving a login for "dev-1"), n closes the dialog, f fails it.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "config/config.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-chat/program/interactive.h"
#include "env/environment.h"
#include "fs/file.h"

namespace dovek_chat::program::chat_driver {

namespace {

using dovek_chat::program::resume_loop::DialogClosed;
using dovek_chat::program::resume_loop::DialogOutcome;
using dovek_chat::program::resume_loop::SignedIn;

dovek_async::Async<DialogOutcome> fake_dialog(std::string reason, dovek_tui::terminal::TuiSession& session) {
  (void)session.terminal().write_and_flush("\x1b[2J\x1b[Hsign-in dialog: " + reason);
  char c = 0;
  while (true) {
    auto n = dovek_fs::file::read_some(STDIN_FILENO, &c, 1);
    if (!n || *n == 0) co_return DialogClosed{};
    if (c == 'n') co_return DialogClosed{};
    if (c == 'f') co_return velmora_program::CliError("The sign-in failed");
    if (c == 'y') break;
  }
  const dovek_auth::token::StoredToken token{.access_token = "access-1",
                                             .refresh_token = "refresh-1",
                                             .expires_at = {.secs_since_epoch = 4102444800, .nanos_since_epoch = 0},
                                             .issuer = "https://issuer.example",
                                             .audience = "agent-api",
                                             .email = "dev@example.com",
                                             .subject = "dev-1"};
  if (auto saved = dovek_auth::storage::active()->save(token); !saved)
    co_return velmora_program::CliError(saved.error().to_string());
  co_return SignedIn{token.account_id()};
}

}  // namespace

}  // namespace dovek_chat::program::chat_driver

int main() {
  auto env = dovek_env::Environment::capture();
  auto paths = dovek_config::paths::Paths::discover(env);
  if (!paths) return 2;
  auto config = dovek_config::Config::load(*paths);
  if (!config) return 2;
  dovek_auth::storage::init_file(paths->auth_file());
  dovek_chat::program::ChatOptions options;
  options.paths = &*paths;
  options.config = std::make_shared<const dovek_config::Config>(std::move(*config));
  options.env = &env;
  options.sign_in_dialog = dovek_chat::program::chat_driver::fake_dialog;
  auto result = dovek_chat::program::run_interactive(std::move(options));
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().display().c_str());
    return 1;
  }
  return *result;
}
