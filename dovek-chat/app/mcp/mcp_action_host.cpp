/*
 * Runs one MCP dialog action as a detached task while a loop on the same executor keeps drawing
 * and handling events. The two meet in a shared Operation: the task queues progress, stores a
 * result and raises the signal, and the loop moves both into the dialog. When the user leaves, the
 * loop stops listening and returns, while the task still runs to its end.
 */
#include "dovek-chat/app/mcp/mcp_action_host.h"

#include <deque>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/composer/live_wait.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_signal.h"
#include "dovek-chat/app/mcp/mcp_service.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/tools.h"

namespace dovek_chat::app::mcp::mcp_action_host {

namespace {

using dovek_async::Async;
namespace input = dovek_tui::custom_terminal::input;
using dovek_tui::server_session::tools::McpDialogSnapshot;
using dovek_tui::slash::mcp_view::McpDialogActionUpdate;
using mcp_service::McpRefresh;
using Done = std::expected<void, std::string>;
using Result = std::expected<McpDialogSnapshot, std::string>;

constexpr std::string_view kOnlyVelmoraServices = "Account management is only available for Velmora services";

// What the action and the dialog's loop share, both tasks of that loop: the progress not yet
// shown and, at the end, the result. Once the loop has stopped listening, progress is dropped.
struct Operation {
  // These fields have no lock, so the action and the loop must stay on one executor.
  std::deque<McpDialogActionUpdate> updates;
  std::optional<Result> result;
  bool listening = true;
  std::shared_ptr<hosting::host_signal::Signal> signal = std::make_shared<hosting::host_signal::Signal>();

  void send(McpDialogActionUpdate update) {
    if (!listening) return;
    updates.push_back(std::move(update));
    signal->raise();
  }
  // The exchange leaves an empty queue behind, so each update is handed out once.
  std::deque<McpDialogActionUpdate> take_updates() { return std::exchange(updates, {}); }
  // Moving out of an optional would leave it engaged; the exchange with nullopt really empties it.
  std::optional<Result> take_result() { return std::exchange(result, std::nullopt); }
  void stop_listening() {
    listening = false;
    updates.clear();
  }
};

// The action, then the refresh its answer asks for. It holds what it needs, so it can outlive
// the dialog's wait.
Async<void> perform(std::shared_ptr<Operation> operation, std::shared_ptr<const mcp_service::McpService> mcp,
                    std::shared_ptr<dovek_chat::session::ServerSession> session,
                    dovek_tui::mcp_dialog::McpDialogRequest request) {
  // A reconnect is the reload of the session's servers, which needs no MCP service.
  std::expected<McpRefresh, std::string> answer = McpRefresh::Reload;
  // With no service this initial Reload stands; run() lets only a Reconnect get here in that case.
  // With a service, its answer picks the refresh instead.
  if (mcp) {
    // The callback holds its own reference to the operation, so a late update is still valid to
    // send after the loop has returned.
    auto op = mcp->run(std::move(request), [operation](McpDialogActionUpdate u) { operation->send(std::move(u)); });
    answer = co_await std::move(op);
  }
  // Placeholder only: each branch below overwrites it.
  Result result = std::unexpected(std::string());
  // A failed action skips the refresh, and its error text becomes the result.
  if (!answer) {
    result = std::unexpected(std::move(answer.error()));
  } else if (*answer == McpRefresh::None) {
    // No refresh was asked for, so the session's present snapshot is used without waiting.
    result = session->mcp_dialog_snapshot();
  } else if (*answer == McpRefresh::ToolList) {
    auto op = dovek_chat::session::tools::mcp_snapshot(*session);
    result = co_await std::move(op);
  } else {
    auto op = dovek_chat::session::tools::reload_mcp(*session);
    result = co_await std::move(op);
  }
  // Stored before the signal is raised, so the loop finds the result when it wakes.
  operation->result = std::move(result);
  operation->signal->raise();
}

}  // namespace

// Only key events can end the wait. The key goes to the dialogs as a change, and their answer
// decides, so calling this may alter the dialog as well as test it.
bool stops_waiting(dialogs::Changes& changes, const input::Event& event) {
  const auto* key = std::get_if<input::Key>(&event);
  return key && changes.change(dialogs::change::McpActionKey{*key});
}

bool stops_waiting(dialogs::Overlays& overlays, const input::Event& event) {
  dialogs::InPlace changes(overlays);
  return stops_waiting(changes, event);
}

Async<Done> run(dovek_tui::mcp_dialog::McpDialogRequest request, InterfaceLoop& loop, dialogs::Changes& changes,
                Terminal& terminal, composer::terminal_input::TerminalInput& input,
                hosting::session_context::SessionContext& ctx) {
  if (!ctx.session) co_return std::unexpected(hosting::session_context::missing_service("server session"));
  // An account request is checked before anything is spawned. If the server is not in the
  // snapshot, or its source is not a Connection, the dialog gets the error as a finished action
  // and run() still returns success.
  if (const auto* manage = std::get_if<dovek_tui::mcp_dialog::request::ManageAccount>(&request)) {
    const auto snapshot = ctx.session->mcp_dialog_snapshot();
    const auto* server = dovek_tui::mcp_dialog::find_server(snapshot, manage->server);
    if (!server || !std::holds_alternative<dovek_tui::slash::mcp_view::source::Connection>(server->source)) {
      (void)changes.change(dialogs::change::McpActionFinished{std::unexpected(std::string(kOnlyVelmoraServices))});
      co_return Done{};
    }
  }
  // Reconnect is the one request that may go on without the service, because perform() can reload
  // through the session alone.
  if (!ctx.mcp && !std::holds_alternative<dovek_tui::mcp_dialog::request::Reconnect>(request))
    co_return std::unexpected(hosting::session_context::missing_service("MCP service"));
  auto operation = std::make_shared<Operation>();
  // Not joined and never aborted: the handle is dropped, and the action finishes on its own.
  (void)dovek_async::spawn(loop.executor(), perform(operation, ctx.mcp, ctx.session, std::move(request)));

  std::optional<Result> result;
  while (true) {
    // Progress is applied before the result is looked at, and both before waiting, so work that
    // finished early is not waited for.
    for (auto& u : operation->take_updates()) (void)changes.change(dialogs::change::McpActionUpdated{std::move(u)});
    if ((result = operation->take_result())) break;
    if (auto r = loop.draw(terminal); !r) co_return std::unexpected(r.error().message());
    auto wait_op = composer::live_wait::next(operation->signal, input, loop.app_events());
    auto [term, appev] = co_await std::move(wait_op);
    // Nothing is awaited between this and the next read of the queue, so the action cannot slip in
    // an update whose signal is lost.
    operation->signal->take();
    if (term && *term && stops_waiting(changes, **term)) {
      // The user has gone elsewhere: the action's later tool list reaches the dialog through the
      // session's mirror, like any other change of the servers.
      operation->stop_listening();
      co_return Done{};
    }
    if (appev && *appev)
      if (auto r = loop.handle_idle_app_event(std::move(**appev), terminal); !r)
        co_return std::unexpected(r.error().message());
  }
  // Progress still queued has to reach the dialog ahead of the finish.
  for (auto& u : operation->take_updates()) (void)changes.change(dialogs::change::McpActionUpdated{std::move(u)});
  operation->stop_listening();
  (void)changes.change(dialogs::change::McpActionFinished{std::move(*result)});
  // Success means that the wait ended normally; a failed action is told to the dialog inside
  // McpActionFinished.
  co_return Done{};
}

Async<Done> run(dovek_tui::mcp_dialog::McpDialogRequest request, InterfaceLoop& loop, dialogs::Overlays& overlays,
                Terminal& terminal, composer::terminal_input::TerminalInput& input,
                hosting::session_context::SessionContext& ctx) {
  // This adapter lives in the coroutine's frame and the inner run() refers to it, so that run is
  // awaited here and not handed back to the caller.
  dialogs::InPlace changes(overlays);
  auto op = run(std::move(request), loop, changes, terminal, input, ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::mcp::mcp_action_host
