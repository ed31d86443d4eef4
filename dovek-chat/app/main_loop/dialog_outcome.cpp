// The choices of the chat's dialogs carried out while the interface is idle.

#include <algorithm>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-chat/app/browser/browser_setting.h"
#include "dovek-chat/app/composer/backtrack.h"
#include "dovek-chat/app/composer/external_editor_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/fork/fork_host.h"
#include "dovek-chat/app/local_commands/picker_dispatch.h"
#include "dovek-chat/app/main_loop/idle_dispatch.h"
#include "dovek-chat/app/mcp/mcp_action_host.h"
#include "dovek-chat/app/memory/memory_dialog_host.h"
#include "dovek-chat/app/plugins/integrations_host.h"
#include "dovek-chat/app/remote/remote_host.h"
#include "dovek-chat/app/rename/rename_host.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/tools.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"
#include "formats/base64.h"
#include "velmora-program/browser_settings.h"

namespace dovek_chat::app::main_loop::idle_dispatch {

namespace {

// Wraps the message for an absent service in Failed, so a branch can return it directly before it
// dereferences the optional service.
Outcome missing(std::string_view service) {
  return outcome::Failed{hosting::session_context::missing_service(service)};
}

// Going back to before an earlier message: the server forgets that turn and what followed
// first, so a refused rewind leaves the transcript as it was.
dovek_async::Async<Outcome> edit_earlier_message(const dialogs::EarlierMessage& chosen, Context& ctx) {
  auto& host = ctx.parts;
  // With no server session there is no turn to forget, and the code goes straight to cutting the
  // local conversation.
  if (ctx.session.session) {
    auto& session = *ctx.session.session;
    // The thread id and the client both come from the ready result, so the request can't be built
    // before this wait ends.
    auto ready_op = session.wait_ready();
    auto ready = co_await std::move(ready_op);
    if (!ready) {
      host.out().notice(ready.error().message, /*error=*/true);
      co_return outcome::Continue{};
    }
    dovek_protocol::v1::Request request;
    auto& rewind = request.set_thread_rewind_request();
    rewind.thread_id = ready->thread_id;
    // The dialog knows the message by its local id; the session translates that into the id of the
    // server's turn.
    rewind.turn_id = session.server_turn_id(chosen.id);
    auto reply_op = ready->client.request(std::move(request));
    auto reply = co_await std::move(reply_op);
    // A refusal is shown as a notice and ends in Continue, so the loop goes on. Nothing local has
    // been touched by this point.
    if (!reply) {
      host.out().notice(dovek_chat::session::ServerTurnError::from_client(reply.error()).message, /*error=*/true);
      co_return outcome::Continue{};
    }
  }
  // The list is searched after the awaits above, not before, because it may have changed while
  // this coroutine was suspended. The id finds the message wherever it now stands.
  const auto& earlier = host.around().state().conversation.earlier_messages();
  auto it =
      std::find_if(earlier.begin(), earlier.end(), [&](const dialogs::EarlierMessage& m) { return m.id == chosen.id; });
  if (it == earlier.end()) co_return outcome::Continue{};
  // The position is also the number of earlier messages that stay: choosing the second of two
  // gives 1, and one message is left in the list.
  const auto index = static_cast<size_t>(it - earlier.begin());
  // Copied now, because the iterator points into the very list that the cut below shortens.
  auto text = it->text;
  // The composer's room cuts the conversation back and writes it again.
  auto snapshot = composer::backtrack::truncate_in_memory(host.around().state().conversation, index);
  (void)host.around().send(ui::ev::ConversationCutBack{std::move(snapshot.replacements), std::move(snapshot.anchors)});
  // The shortened conversation is written out before the composer is touched. If the terminal
  // fails here, the coroutine returns with the user's draft still in the composer.
  if (auto r = composer::backtrack::write_again(host.out(), ctx.terminal, std::move(snapshot.lines)); !r)
    co_return outcome::Failed{r.error().message()};
  (void)host.around().send(ui::ev::ComposerTextSet{std::move(text)});
  (void)host.around().send(ui::ev::EditAnchorDropped{});
  co_return outcome::Continue{};
}

}  // namespace

// Tests the action's variant against one kind after another; a kind that matches finishes inside
// its own branch and returns. Payloads are moved out of `action`, which is held by value in this
// frame, so the pointers from get_if stay good across the awaits. An error that should reach the
// loop is returned as Failed with its message, while one that the user only needs to read becomes
// a notice followed by Continue.
dovek_async::Async<Outcome> dispatch_outcome(dialogs::DialogAction action, Context& ctx) {
  auto& host = ctx.parts;
  if (auto* m = std::get_if<dialogs::dialog_action::SelectModel>(&action.kind)) {
    // The provider and model strings are moved out of the choice, so `m` must not be read for them
    // after this call.
    auto op = settings::settings_host::change_model(
        settings::settings_host::Parts{host.out(), host.loop(), host.around().state().status}, ctx.terminal,
        ctx.session, std::move(m->choice.provider), std::move(m->choice.model), m->choice.effort);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* f = std::get_if<dialogs::dialog_action::FastMode>(&action.kind)) {
    auto op = settings::settings_host::fast(
        settings::settings_host::Parts{host.out(), host.loop(), host.around().state().status}, ctx.terminal,
        ctx.session, settings::settings_host::speed_name(f->speed));
    auto r = co_await std::move(op);
    if (!r) co_return outcome::Failed{r.error()};
    // Two layers are unwrapped here: the outer one tells success from failure, the inner one says
    // whether a dialog came back. A success without a dialog opens nothing.
    if (*r) (void)host.around().send(ui::ev::DialogOpened{std::move(**r)});
    co_return outcome::Continue{};
  }
  if (auto* f = std::get_if<fork::Fork>(&action.kind)) {
    auto op = fork::fork(host.around().state().input_area, host.around().state().watch, host.out(), ctx.session,
                         std::move(f->fork_ref), std::move(f->worktree_root));
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (std::holds_alternative<dialogs::dialog_action::Appearance>(action.kind) ||
      std::holds_alternative<dialogs::dialog_action::SyntaxTheme>(action.kind)) {
    // Both preferences are written under the configured paths, so their absence is reported before
    // the optional is dereferenced below.
    if (!ctx.session.paths) co_return missing("state root");
    auto op = local_commands::picker_dispatch::dispatch_picker_outcome(std::move(action), host.out(), ctx.terminal,
                                                                       *ctx.session.paths, ctx.session.blocking);
    auto done = co_await std::move(op);
    // Unlike the branches that return Failed, this one turns a failed save, or a failed commit of
    // its lines, into a notice and carries on.
    if (!done) host.out().notice(done.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  if (auto* s = std::get_if<dialogs::dialog_action::Skill>(&action.kind)) {
    // A skill named "x" is submitted as the text "/x" without attachments, and so takes the same
    // route through mention lookup and sending as a typed message.
    auto op = submit(dovek_tui::composer::Submission{"/" + s->skill.name, {}}, ctx);
    co_return co_await std::move(op);
  }
  if (auto* e = std::get_if<dialogs::dialog_action::EditEarlierMessage>(&action.kind)) {
    auto op = edit_earlier_message(e->message, ctx);
    co_return co_await std::move(op);
  }
  if (auto* r = std::get_if<dialogs::dialog_action::Rename>(&action.kind)) {
    // Renaming goes through the server session; without one the choice is dropped without a
    // message.
    if (!ctx.session.session) co_return outcome::Continue{};
    auto op = turn::turn_host::rename(host, ctx.terminal, *ctx.session.session, std::move(r->session_id),
                                      std::move(r->title));
    if (auto done = co_await std::move(op); !done) co_return outcome::Failed{done.error().message()};
    co_return outcome::Continue{};
  }
  if (auto* save = std::get_if<dialogs::dialog_action::SaveStatusLine>(&action.kind)) {
    // The fields are saved under the configured paths, so this check has to come before the
    // dereference in the call.
    if (!ctx.session.paths) co_return missing("state root");
    auto op = turn::turn_host::save_status_line(host, ctx.terminal, *ctx.session.paths, ctx.session.blocking,
                                                std::move(save->fields));
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error().message()};
    co_return outcome::Continue{};
  }
  if (auto* run = std::get_if<dialogs::dialog_action::Integrations>(&action.kind)) {
    // Declared as a local so that it lives in this frame until the awaited run has ended.
    ui::OverlayChanges changes(host.around());
    auto op = plugins::integrations_host::run_integrations(std::move(run->action), host.loop(), changes, ctx.terminal,
                                                           ctx.input, ctx.session);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* remote = std::get_if<dialogs::dialog_action::RemoteControl>(&action.kind)) {
    auto op = remote::remote_host::run(remote->on ? "on" : "off", host, ctx.terminal, ctx.input, ctx.session);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* b = std::get_if<dialogs::dialog_action::BrowserSetting>(&action.kind)) {
    // The context handed on belongs to `hosts`, so `hosts` must stay in scope until the await is
    // over. The setting's own Outcome is returned unchanged, so it decides how the step ends.
    Hosts hosts(ctx);
    auto op = browser::run_setting(b->value, hosts.context());
    co_return co_await std::move(op);
  }
  if (auto* m = std::get_if<dialogs::dialog_action::Mcp>(&action.kind)) {
    // As with the integrations, the overlay changes must last as long as the awaited run that is
    // given them.
    ui::OverlayChanges changes(host.around());
    auto op =
        mcp::mcp_action_host::run(std::move(m->request), host.loop(), changes, ctx.terminal, ctx.input, ctx.session);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* m = std::get_if<dialogs::dialog_action::Memory>(&action.kind)) {
    // Kept in this frame for the whole await, because the memory action works through the context
    // that `hosts` owns.
    Hosts hosts(ctx);
    auto op = memory::run_dialog_action(std::move(m->outcome), hosts.context());
    co_return co_await std::move(op);
  }
  // A kind that none of the branches takes has no effect and leaves the loop running.
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::main_loop::idle_dispatch
