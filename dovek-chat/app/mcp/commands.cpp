/*
 * Provides the table of slash commands for MCP, whose one handler reads a snapshot from the server
 * session and opens the dialog on it.
 */
#include "dovek-chat/app/mcp/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/session/tools.h"
#include "dovek-tui/mcp_dialog.h"

namespace dovek_chat::app::mcp {

namespace {

using namespace commands::names;

// The dialog over the server's tools; a snapshot that cannot be read is said in the transcript.
dovek_async::Async<Outcome> mcp(Invocation, Context& c) {
  // Without a session the command ends quietly, and the dereference below relies on this check.
  if (!c.session.session) co_return outcome::Continue{};
  auto op = dovek_chat::session::tools::mcp_snapshot(*c.session.session);
  auto snapshot = co_await std::move(op);
  // The error text is committed as an ordinary transcript line and no dialog opens.
  if (!snapshot) co_return commands::shown(c.out, commands::commit_lines(c.out, c.terminal, {snapshot.error()}));
  (void)c.interface.overlay_changes().change(
      dialogs::change::Opened{dovek_tui::mcp_dialog::McpDialogState(std::move(*snapshot))});
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Mcp,
     .name = "mcp",
     .description = "manage MCP servers and connected services",
     .row = 170,
     .run = mcp,
     .during_turn = {.runs = Live::McpDialog, .when = When::InTurnHost}},
};

}  // namespace

// The span views a constexpr array at namespace scope, so it stays valid for the whole run and
// callers need not copy it.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::mcp
