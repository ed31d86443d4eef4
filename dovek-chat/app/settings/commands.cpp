/*
 * Maps the settings slash commands onto settings_host and the model pickers, and turns their
 * results into command outcomes. The table at the end binds names to handlers; a handler starts
 * the matching operation with the parts of the interface it needs and awaits it. A fault ends as
 * Failed, while a server's refusal has already been written to the transcript by settings_host and
 * so ends as Continue.
 */
#include "dovek-chat/app/settings/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/models/model_picker_integration.h"
#include "dovek-chat/app/settings/settings_host.h"

namespace dovek_chat::app::settings {

namespace {

using namespace commands::names;

// Bundles the writer, loop and status for model_command and fast; plan and effort take the pieces
// they need one by one.
settings_host::Parts settings_parts(Context& c) {
  auto& p = c.interface;
  return settings_host::Parts{c.out, p.loop(), p.status()};
}

dovek_async::Async<Outcome> plan(Invocation i, Context& c) {
  auto op = settings_host::plan(c.out, c.interface.loop(), c.terminal, c.session, i.command.arg);
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

dovek_async::Async<Outcome> fast(Invocation i, Context& c) {
  auto op = settings_host::fast(settings_parts(c), c.terminal, c.session, i.command.arg);
  auto r = co_await std::move(op);
  if (!r) co_return outcome::Failed{r.error()};
  // The optional holds a dialog after a bare /fast when a faster mode is offered. For the other
  // arguments it is empty and there is nothing to open.
  if (*r) (void)c.interface.overlay_changes().change(dialogs::change::Opened{std::move(**r)});
  co_return outcome::Continue{};
}

// Without an argument /model and /effort open their pickers; a picker that cannot open says why.
dovek_async::Async<Outcome> picker(bool model, Context& c) {
  namespace mpi = dovek_chat::app::models::model_picker_integration;
  auto op = model ? mpi::open_model_picker(c.interface.overlay_changes(), c.out, c.terminal, c.session)
                  : mpi::open_effort_picker(c.interface.overlay_changes(), c.out, c.terminal, c.session);
  // The failure stays a notice and the command still ends in Continue, unlike a fault in the
  // handlers that call settings_host.
  if (auto opened = co_await std::move(op); !opened) c.out.notice(opened.error(), /*error=*/true);
  co_return outcome::Continue{};
}

dovek_async::Async<Outcome> model(Invocation i, Context& c) {
  if (i.command.arg.empty()) {
    auto op = picker(/*model=*/true, c);
    co_return co_await std::move(op);
  }
  auto op = settings_host::model_command(settings_parts(c), c.terminal, c.session, i.command.arg);
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

dovek_async::Async<Outcome> effort(Invocation i, Context& c) {
  if (i.command.arg.empty()) {
    auto op = picker(/*model=*/false, c);
    co_return co_await std::move(op);
  }
  auto op = settings_host::effort(c.out, c.interface.loop(), c.terminal, c.session, i.command.arg);
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

// The fast entry is the one with a during_turn rule; its handler does not wait for the server's
// answer to a speed change.
constexpr commands::Command kCommands[] = {
    {.kind = K::Model,
     .name = "model",
     .takes = Takes::FirstWord,
     .description = "switch model (e.g. /model gpt-5)",
     .row = 10,
     .run = model},
    {.kind = K::Effort,
     .name = "effort",
     .takes = Takes::FirstWord,
     .description = "set reasoning effort",
     .row = 20,
     .run = effort},
    {.kind = K::Fast,
     .name = "fast",
     .takes = Takes::FirstWord,
     .description = "configure Fast mode",
     .row = 30,
     .run = fast,
     .during_turn = {.runs = Live::FastMode, .when = When::NotInRemoteWait}},
    {.kind = K::Plan,
     .name = "plan",
     .takes = Takes::FirstWord,
     .description = "toggle plan mode",
     .row = 40,
     .run = plan},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::settings
