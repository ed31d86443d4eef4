/*
 * Carries out one slash command from the idle prompt, chosen by its kind. Commands with a picker
 * or dialog open it on `overlays`; the rest leave the switch and go through `forward`, which runs
 * them locally and commits their output. The result has three outcomes: an error ends the idle
 * step, false keeps the chat going, and true, which only `forward` can produce, ends the chat.
 * Refusals from the server are therefore committed as transcript lines and not returned as errors.
 */
#include "dovek-chat/app/dispatch/slash_dispatch.h"

#include "dovek-chat/app/app.h"

#include <vector>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/browser/browser_menu.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/dispatch/local_commands.h"
#include "dovek-chat/app/models/model_picker_integration.h"
#include "dovek-chat/app/rename/rename_host.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/tools.h"

namespace dovek_chat::app::dispatch::slash_dispatch {

namespace {

using Out = std::expected<bool, std::string>;
using K = dovek_tui::slash::SlashCommand::Kind;

// Committed in place of the dialog when `/remember` or `/forget` is used in plan mode.
inline constexpr std::string_view kPlanModeMemory = "(plan mode: memory mutations are disabled)";

// Maps a terminal result to the dispatch's outcome: a failure becomes the error's message, success
// becomes false, since opening a dialog or writing lines never ends the chat.
Out done(IoResult r) {
  if (!r) return std::unexpected(r.error().message());
  return false;
}

// Puts all texts in one block, one line each. An empty list commits nothing, so a silent command
// leaves no empty block.
Out commit_lines(hosting::TranscriptWriter& out, Terminal& terminal, const std::vector<std::string>& texts) {
  if (texts.empty()) return false;
  std::vector<Line> lines;
  for (const auto& t : texts) lines.push_back(Line::raw(t));
  return done(out.commit(BlockKind::Reply, std::move(lines), terminal));
}

// Runs the command outside the interface and passes on its verdict whether the chat ends.
dovek_async::Async<Out> forward(dovek_tui::slash::SlashCommand command, hosting::TranscriptWriter& out,
                                Terminal& terminal, turn::turn_host::SessionContext& ctx) {
  if (!ctx.paths) co_return Out(std::unexpected(turn::turn_host::missing_service("state root")));
  std::vector<std::string> lines;
  // The callback writes into `lines` by reference, which holds because this coroutine's frame
  // outlives the awaited `op`. Each view is copied into a string, as a view does not own its text.
  auto op = local_commands::run(*ctx.paths, ctx.blocking, std::move(command),
                                [&lines](std::string_view l) { lines.emplace_back(l); });
  auto ran = co_await std::move(op);
  // On failure the lines collected so far are dropped and only the error is returned.
  if (!ran) co_return Out(std::unexpected(ran.error()));
  // Committed before the verdict is returned, so the output of a command that ends the chat is
  // still shown.
  if (auto r = commit_lines(out, terminal, lines); !r) co_return r;
  co_return *ran;
}

dovek_async::Async<Out> open_mcp(dialogs::Overlays& overlays, hosting::TranscriptWriter& out, Terminal& terminal,
                                 turn::turn_host::SessionContext& ctx) {
  if (!ctx.session) co_return false;
  auto op = dovek_chat::session::tools::mcp_snapshot(*ctx.session);
  auto snapshot = co_await std::move(op);
  // A failed snapshot is shown as a line and the chat goes on; only a terminal failure becomes an
  // error.
  if (!snapshot) co_return commit_lines(out, terminal, {snapshot.error()});
  overlays.open_dialog(dovek_tui::mcp_dialog::McpDialogState(std::move(*snapshot)));
  co_return false;
}

}  // namespace

// Asks the server for the mode each time. The error is only ever the terminal's; a refusal is
// false, which a caller can return as it stands to keep the chat going.
dovek_async::Async<Out> memory_mutations_allowed(hosting::TranscriptWriter& out, Terminal& terminal,
                                                 turn::turn_host::SessionContext& ctx) {
  if (!ctx.session) co_return false;
  auto op = dovek_chat::session::settings::plan_mode(*ctx.session);
  auto plan = co_await std::move(op);
  // A mode that cannot be read counts as a refusal, so memory is not changed on a guess.
  if (!plan) {
    if (auto r = commit_lines(out, terminal, {plan.error()}); !r) co_return r;
    co_return false;
  }
  if (*plan) {
    if (auto r = commit_lines(out, terminal, {std::string(kPlanModeMemory)}); !r) co_return r;
    co_return false;
  }
  co_return true;
}

dovek_async::Async<Out> dispatch_slash(dovek_tui::slash::SlashCommand command, dialogs::Overlays& overlays,
                                       composer::InputArea& input, const status_line::SessionStatus& status,
                                       hosting::TranscriptWriter& out, Terminal& terminal,
                                       turn::turn_host::SessionContext& ctx) {
  // Decides between picker and forwarding: `/model` alone opens the picker, while `/model x` has
  // the argument "x", breaks out of the switch and is forwarded.
  const bool bare = command.arg.empty();
  switch (command.kind) {
    case K::Model:
    case K::Effort: {
      if (!bare) break;
      namespace mpi = dovek_chat::app::models::model_picker_integration;
      auto op = command.kind == K::Model ? mpi::open_model_picker(overlays, out, terminal, ctx)
                                         : mpi::open_effort_picker(overlays, out, terminal, ctx);
      auto opened = co_await std::move(op);
      if (!opened) co_return Out(std::unexpected(opened.error()));
      co_return false;
    }
    case K::Theme:
      if (!bare) break;
      dialogs::dialog_openers::syntax_theme_picker(overlays);
      co_return false;
    case K::Appearance:
      if (!bare) break;
      dialogs::dialog_openers::appearance_picker(overlays);
      co_return false;
    case K::Mcp: {
      auto op = open_mcp(overlays, out, terminal, ctx);
      co_return co_await std::move(op);
    }
    // Without a session the `&&` yields false, so the settings open as not desktop managed. The
    // service is checked first because it is dereferenced in the call.
    case K::Browser:
      if (!ctx.browser) co_return Out(std::unexpected(turn::turn_host::missing_service("browser settings")));
      co_return done(dialogs::dialog_openers::browser_settings(
          overlays, out, terminal, ctx.session && ctx.session->desktop_managed(), *ctx.browser));
    case K::Remember:
    case K::Forget: {
      if (!ctx.memory) co_return Out(std::unexpected(turn::turn_host::missing_service("memory")));
      // Asked before the dialog opens, so a refused command never shows one. Both an error and a
      // false are returned unchanged.
      auto op = memory_mutations_allowed(out, terminal, ctx);
      auto allowed = co_await std::move(op);
      if (!allowed || !*allowed) co_return allowed;
      co_return done(command.kind == K::Remember
                         ? dialogs::dialog_openers::remember_dialog(overlays, out, terminal, *ctx.memory, command.arg)
                         : dialogs::dialog_openers::forget_dialog(overlays, out, terminal, *ctx.memory, command.arg));
    }
    // Opens without the plan mode question that `/remember` and `/forget` ask.
    case K::Memory:
      if (!ctx.memory) co_return Out(std::unexpected(turn::turn_host::missing_service("memory")));
      co_return done(dialogs::dialog_openers::memory_dialog(overlays, out, terminal, *ctx.memory));
    // The entries are looked up for the session's current workspace root each time the picker
    // opens.
    case K::Skills:
      if (!ctx.skills) co_return Out(std::unexpected(turn::turn_host::missing_service("skills")));
      co_return done(dialogs::dialog_openers::skills_picker(overlays, input, out, terminal,
                                                            ctx.skills->entries(status.workspace_root())));
    case K::Rename: {
      if (!ctx.session) co_return false;
      auto op = rename::rename_host::begin(overlays, out, terminal, *ctx.session, command.arg);
      co_return done(co_await std::move(op));
    }
    case K::StatusLine:
      dialogs::dialog_openers::status_line_picker(overlays, status);
      co_return false;
    case K::Plugins:
      // The idle dispatch runs the integrations dialog itself, with the terminal's input.
      co_return Out(std::unexpected(std::string("internal error: /plugins reached the slash dispatch")));
    default:
      break;
  }
  // Reached by kinds without a case and by picker commands given an argument. Moving `command` is
  // fine here, as nothing reads it afterwards.
  auto op = forward(std::move(command), out, terminal, ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::dispatch::slash_dispatch
