/*
 * Serves /login and /logout through one coroutine, sign, which passes a flag to the account host
 * and turns its result into a command outcome. Both commands are described in a constant table
 * that slash_commands hands out.
 */
#include "dovek-chat/app/account/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/account/account_auth_host.h"

namespace dovek_chat::app::account {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> sign(bool logout, Context& c) {
  auto& p = c.interface;
  auto op = account_auth_host::run(logout, account_auth_host::Parts{c.out, p.loop(), p.live_turn()}, c.terminal,
                                   c.interface.terminal_input(), c.session);
  // An error from the host becomes a Failed outcome that carries it; otherwise the chat simply
  // goes on.
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

dovek_async::Async<Outcome> login(Invocation, Context& c) {
  auto op = sign(/*logout=*/false, c);
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> logout(Invocation, Context& c) {
  auto op = sign(/*logout=*/true, c);
  co_return co_await std::move(op);
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Login,
     .name = "login",
     .description = "authenticate or switch accounts",
     .row = 340,
     .run = login,
     .main_conversation_only = true,
     .in_external_session = true},
    {.kind = K::Logout,
     .name = "logout",
     .description = "remove the local credential",
     .row = 350,
     .run = logout,
     .main_conversation_only = true,
     .in_external_session = true},
};

}  // namespace

// The span points into a table with static storage, so callers may keep it for the life of the
// program.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::account
