/*
 * Defines the table of slash commands that need no session, and the coroutines that run them. Most
 * entries go through one shared runner, which collects the command's output and commits it in one
 * go. The theme and appearance commands branch on their argument: with one they use the shared
 * runner, without one they open a picker and the chat continues.
 */
#include "dovek-chat/app/local_commands/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/local_commands/local_commands.h"

namespace dovek_chat::app::local_commands {

namespace {

using namespace commands::names;

// What the chat answers without its session, its lines committed as one reply block.
dovek_async::Async<Outcome> local(Invocation i, Context& c) {
  using Ran = std::expected<bool, std::string>;
  // Without a state root nothing runs; the missing service is shown as the command's error.
  if (!c.session.paths)
    co_return commands::shown(c.out, Ran(std::unexpected(hosting::session_context::missing_service("state root"))));
  std::vector<std::string> lines;
  // The sink writes into a local of this coroutine, which stays alive across the await below.
  auto op = run(*c.session.paths, c.session.blocking, std::move(i.command),
                [&lines](std::string_view l) { lines.emplace_back(l); });
  auto ran = co_await std::move(op);
  // On an error only the error is shown; lines gathered before it are not committed.
  if (!ran) co_return commands::shown(c.out, ran);
  if (auto r = commands::commit_lines(c.out, c.terminal, lines); !r) co_return commands::shown(c.out, r);
  co_return commands::shown(c.out, ran);
}

dovek_async::Async<Outcome> quit(Invocation, Context&) { co_return outcome::Quit{}; }

// Without an argument /theme and /appearance open their pickers.
dovek_async::Async<Outcome> theme(Invocation i, Context& c) {
  // The argument has to be tested before the invocation is moved into the shared runner.
  if (!i.command.arg.empty()) {
    auto op = local(std::move(i), c);
    co_return co_await std::move(op);
  }
  dialogs::dialog_openers::syntax_theme_picker(c.interface.overlay_changes());
  co_return outcome::Continue{};
}

dovek_async::Async<Outcome> appearance(Invocation i, Context& c) {
  if (!i.command.arg.empty()) {
    auto op = local(std::move(i), c);
    co_return co_await std::move(op);
  }
  dialogs::dialog_openers::appearance_picker(c.interface.overlay_changes());
  co_return outcome::Continue{};
}

// The last entry has no name: it catches input that matches no command, and the shared runner then
// prints the "unknown command" line.
constexpr commands::Command kCommands[] = {
    {.kind = K::Changelog,
     .name = "changelog",
     .description = "show bundled release notes",
     .row = 330,
     .run = local,
     .in_external_session = true,
     .during_turn = {.runs = Live::Changelog, .when = When::InTurnHost}},
    {.kind = K::Quit,
     .name = "quit",
     .also = {"q", "exit"},
     .description = "exit",
     .row = 360,
     .run = quit,
     .in_external_session = true},
    {.kind = K::Theme,
     .name = "theme",
     .takes = Takes::FirstWord,
     .description = "choose syntax highlighting colors",
     .row = 300,
     .run = theme,
     .in_external_session = true,
     .during_turn = {.runs = Live::ThemePicker, .when = When::InTurnHost, .argument = Argument::None}},
    {.kind = K::Appearance,
     .name = "appearance",
     .takes = Takes::FirstWord,
     .description = "choose terminal palette (light|dark)",
     .row = 310,
     .run = appearance,
     .in_external_session = true},
    {.kind = K::Unknown, .run = local},
};

}  // namespace

// The span points into a constant array with static storage, so callers may keep it.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::local_commands
