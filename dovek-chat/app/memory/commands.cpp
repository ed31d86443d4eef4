/*
 * Supplies the table of memory slash commands and the handlers behind it. Each handler first makes
 * sure that the chat has a memory service, then opens a dialog through the overlay changes;
 * nothing is saved or removed here. The two commands that lead to a change also ask the session
 * about plan mode before their dialog opens.
 */
#include "dovek-chat/app/memory/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/memory/memory_actions.h"
#include "dovek-chat/session/settings.h"

namespace dovek_chat::app::memory {

namespace {

using namespace commands::names;

// False in plan mode (or when the mode cannot be asked), with the line that says why.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> mutations_allowed(Context& c) {
  // Without a session the answer is no and nothing is printed, so the command ends without a
  // reason on screen.
  if (!c.session.session) co_return false;
  auto op = dovek_chat::session::settings::plan_mode(*c.session.session);
  auto plan = co_await std::move(op);
  if (!plan) {
    if (auto r = commands::commit_lines(c.out, c.terminal, {plan.error()}); !r) co_return r;
    co_return false;
  }
  if (*plan) {
    if (auto r = commands::commit_lines(c.out, c.terminal, {std::string(memory_actions::kPlanMode)}); !r) co_return r;
    co_return false;
  }
  co_return true;
}

// A dialog that fails to open becomes an error notice, and the chat goes on.
Outcome opened(Context& c, IoResult r) {
  if (!r) c.out.notice(r.error().message(), /*error=*/true);
  return outcome::Continue{};
}

// Serves both remember and forget, told apart by the command's kind. The service is checked before
// plan mode, so a chat without memory gets that notice whatever its mode.
dovek_async::Async<Outcome> change(Invocation i, Context& c) {
  if (!c.session.memory) {
    c.out.notice(hosting::session_context::missing_service("memory"), /*error=*/true);
    co_return outcome::Continue{};
  }
  auto op = mutations_allowed(c);
  auto allowed = co_await std::move(op);
  if (!allowed || !*allowed) co_return commands::shown(c.out, allowed);
  co_return opened(c, i.command.kind == K::Remember
                          ? dialogs::dialog_openers::remember_dialog(c.interface.overlay_changes(), c.out, c.terminal,
                                                                     *c.session.memory, i.command.arg)
                          : dialogs::dialog_openers::forget_dialog(c.interface.overlay_changes(), c.out, c.terminal,
                                                                   *c.session.memory, i.command.arg));
}

// Plan mode is not asked about, since opening the dialog changes nothing; it is looked up when a
// choice made in the dialog is carried out.
dovek_async::Async<Outcome> memory(Invocation, Context& c) {
  if (!c.session.memory) {
    c.out.notice(hosting::session_context::missing_service("memory"), /*error=*/true);
    co_return outcome::Continue{};
  }
  co_return opened(
      c, dialogs::dialog_openers::memory_dialog(c.interface.overlay_changes(), c.out, c.terminal, *c.session.memory));
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Remember,
     .name = "remember",
     .takes = Takes::Text,
     .description = "save an explicit memory",
     .row = 190,
     .run = change},
    {.kind = K::Forget,
     .name = "forget",
     .takes = Takes::Text,
     .description = "find and remove a memory",
     .row = 200,
     .run = change},
    {.kind = K::Memory, .name = "memory", .description = "browse and configure memory", .row = 180, .run = memory},
};

}  // namespace

// The span points at a constant with static storage, so callers may keep it.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::memory
