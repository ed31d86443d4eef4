/*
 * Runs one dialog action while the interface keeps drawing and taking input. The service call is a
 * spawned task; the loop draws, waits for the result, terminal input or an app event, and acts on
 * what came. Task and loop share an Operation, which carries the result across. Showing a
 * connection takes a shorter path that awaits the session's MCP snapshot and opens another dialog,
 * with no task or loop.
 */
#include "dovek-chat/app/plugins/integrations_host.h"

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/composer/live_wait.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_signal.h"
#include "dovek-chat/app/plugins/integrations_service.h"
#include "dovek-chat/session/tools.h"

namespace dovek_chat::app::plugins::integrations_host {

using dovek_async::Async;
using Done = std::expected<void, std::string>;
using Result = std::expected<dovek_tui::integrations_dialog::IntegrationsView, std::string>;

namespace {

// Owned by both the task and the loop, so it lives until the later of them lets go. The result
// must be stored before `done` is raised, because the loop reads it on taking the signal.
struct Operation {
  std::optional<Result> result;
  std::shared_ptr<hosting::host_signal::Signal> done = std::make_shared<hosting::host_signal::Signal>();
};

// Without a session this does nothing and succeeds. A failed snapshot counts as success too: its
// text goes to the dialog, whereas a returned error would make the /plugins command fail.
Async<Done> show_connections(const std::string& name, dialogs::Changes& changes,
                             hosting::session_context::SessionContext& ctx) {
  if (!ctx.session) co_return Done{};
  auto op = dovek_chat::session::tools::mcp_snapshot(*ctx.session);
  auto snapshot = co_await std::move(op);
  if (!snapshot) {
    (void)changes.change(dialogs::change::IntegrationsFinished{std::unexpected(snapshot.error())});
    co_return Done{};
  }
  dovek_tui::mcp_dialog::McpDialogState state(std::move(*snapshot), /*connections=*/true);
  if (!name.empty()) state.focus_server(name);
  (void)changes.change(dialogs::change::Opened{std::move(state)});
  co_return Done{};
}

}  // namespace

Async<Done> run_integrations(dovek_tui::integrations_dialog::IntegrationAction request, InterfaceLoop& loop,
                             dialogs::Changes& changes, Terminal& terminal,
                             composer::terminal_input::TerminalInput& input,
                             hosting::session_context::SessionContext& ctx) {
  if (const auto* show = std::get_if<dovek_tui::integrations_dialog::OpenMcpServer>(&request)) {
    auto op = show_connections(show->name, changes, ctx);
    co_return co_await std::move(op);
  }
  if (!ctx.integrations) co_return std::unexpected(hosting::session_context::missing_service("plugin integrations"));
  auto ex = loop.executor();
  auto operation = std::make_shared<Operation>();
  // Takes its values as parameters, not captures, because a coroutine keeps its parameters in its
  // own frame while captures stay in the lambda object.
  auto body = [](std::shared_ptr<Operation> o, std::shared_ptr<const integrations_service::IntegrationsService> service,
                 dovek_tui::integrations_dialog::IntegrationAction action) -> Async<void> {
    auto op = service->run(std::move(action));
    o->result = co_await std::move(op);
    o->done->raise();
  };
  auto task = dovek_async::spawn(ex, body(operation, ctx.integrations, std::move(request)));
  // Stops the unfinished task on each way out: a return, an error, or this coroutine being
  // destroyed while it waits. It is declared after `task`, so it is destroyed first and its
  // reference is still valid.
  struct AbortOnExit {
    dovek_async::TaskHandle<void>& t;
    ~AbortOnExit() {
      if (!t.is_finished()) t.abort();
    }
  } abort_on_exit{task};

  while (true) {
    if (auto r = loop.draw(terminal); !r) co_return std::unexpected(r.error().message());
    auto wait_op = composer::live_wait::next(operation->done, input, loop.app_events());
    auto [term, appev] = co_await std::move(wait_op);
    // Looked at before the key and the app event, so a finished operation ends the loop at once.
    if (operation->done->take() && operation->result) {
      // A dialog the user left meanwhile gets nothing.
      (void)changes.change(dialogs::change::IntegrationsFinished{std::move(*operation->result)});
      co_return Done{};
    }
    // A true answer means the key ended the dialog's operation, as Esc does; returning then aborts
    // the task and its result is dropped.
    if (term && *term)
      if (const auto* key = std::get_if<dovek_tui::custom_terminal::input::Key>(&**term))
        if (changes.change(dialogs::change::IntegrationsKey{*key})) co_return Done{};
    if (appev && *appev)
      if (auto r = loop.handle_idle_app_event(std::move(**appev), terminal); !r)
        co_return std::unexpected(r.error().message());
  }
}

// The InPlace object lives in this coroutine's frame and the inner call holds a reference to it,
// so the call is awaited here and not handed back to the caller.
Async<Done> run_integrations(dovek_tui::integrations_dialog::IntegrationAction request, InterfaceLoop& loop,
                             dialogs::Overlays& overlays, Terminal& terminal,
                             composer::terminal_input::TerminalInput& input,
                             hosting::session_context::SessionContext& ctx) {
  dialogs::InPlace changes(overlays);
  auto op = run_integrations(std::move(request), loop, changes, terminal, input, ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::plugins::integrations_host
