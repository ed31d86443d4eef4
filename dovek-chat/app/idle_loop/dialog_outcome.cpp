// The choices of the chat's dialogs carried out while the interface is idle.

#include <algorithm>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-chat/app/browser/browser_menu.h"
#include "dovek-chat/app/composer/backtrack.h"
#include "dovek-chat/app/composer/external_editor_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/fork/fork_host.h"
#include "dovek-chat/app/idle_loop/idle_dispatch.h"
#include "dovek-chat/app/local_commands/picker_dispatch.h"
#include "dovek-chat/app/mcp/mcp_action_host.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/app/plugins/integrations_host.h"
#include "dovek-chat/app/remote/remote_host.h"
#include "dovek-chat/app/rename/rename_host.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/app/status_line/status_line_picker_host.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/tools.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"
#include "formats/base64.h"
#include "velmora-program/browser_settings.h"

namespace dovek_chat::app::idle_loop::idle_dispatch {

namespace {

// Commits the texts as one reply block, one raw line for each text. An empty vector commits
// nothing and still succeeds, so no blank block appears. A commit's error comes back as its
// message text, which callers can put straight into outcome::Failed.
[[nodiscard]] std::expected<void, std::string> commit_texts(hosting::TranscriptWriter& out, Terminal& terminal,
                                                            std::vector<std::string> texts) {
  if (texts.empty()) return {};
  std::vector<Line> lines;
  for (auto& t : texts) lines.push_back(Line::raw(std::move(t)));
  if (auto r = out.commit(BlockKind::Reply, std::move(lines), terminal); !r)
    return std::unexpected(r.error().message());
  return {};
}

// The error edit_memory_file hands back in plan mode; memory_action then shows it in the dialog.
constexpr std::string_view kMemoryPlanMode = "(plan mode: memory mutations are disabled)";

// Ends the step with the missing-service text, for a branch that cannot go on without that part of
// the context.
Outcome missing(std::string_view service) { return outcome::Failed{turn::turn_host::missing_service(service)}; }

// Going back to before an earlier message: the server forgets that turn and what followed
// first, so a refused rewind leaves the transcript as it was.
dovek_async::Async<Outcome> edit_earlier_message(const dialogs::EarlierMessage& chosen, Context& ctx) {
  auto& parts = ctx.parts;
  // Without a server session there is nothing to rewind, and just the local conversation is cut
  // below.
  if (ctx.session.session) {
    auto& session = *ctx.session.session;
    // The request needs the thread id and the client that readiness brings, so this wait comes
    // first. A failure here, like a refused rewind below, becomes a red notice and the idle loop
    // goes on.
    auto ready_op = session.wait_ready();
    auto ready = co_await std::move(ready_op);
    if (!ready) {
      parts.out.notice(ready.error().message, /*error=*/true);
      co_return outcome::Continue{};
    }
    dovek_protocol::v1::Request request;
    auto& rewind = request.set_thread_rewind_request();
    rewind.thread_id = ready->thread_id;
    // The dialog knows the message by the chat's own id, so the session translates it into the
    // turn id the server is addressed with.
    rewind.turn_id = session.server_turn_id(chosen.id);
    auto reply_op = ready->client.request(std::move(request));
    auto reply = co_await std::move(reply_op);
    if (!reply) {
      parts.out.notice(dovek_chat::session::ServerTurnError::from_client(reply.error()).message, /*error=*/true);
      co_return outcome::Continue{};
    }
  }
  // Looked up by id after the waits, so the position fits the list as it stands now. If the
  // message is no longer in it, the step ends with nothing cut locally.
  auto it = std::find_if(parts.conversation.earlier_messages().begin(), parts.conversation.earlier_messages().end(),
                         [&](const dialogs::EarlierMessage& m) { return m.id == chosen.id; });
  if (it == parts.conversation.earlier_messages().end()) co_return outcome::Continue{};
  // Truncation takes a position, not an id: with messages a, b, c and b chosen, the index is 1.
  const auto index = static_cast<size_t>(it - parts.conversation.earlier_messages().begin());
  // Copied while the iterator is still good: the next call changes the conversation that owns the
  // list. The text then goes to repaint together with the input area.
  auto text = it->text;
  auto snapshot = composer::backtrack::truncate_in_memory(parts.conversation, index);
  if (auto r = composer::backtrack::repaint(parts.out, parts.conversation, parts.screen, parts.input_area, ctx.terminal,
                                            std::move(snapshot), std::move(text));
      !r)
    co_return outcome::Failed{r.error().message()};
  // Reached only after a successful repaint; a failed one ends the step with the anchor as it was.
  parts.conversation.set_edit_anchor(std::nullopt);
  co_return outcome::Continue{};
}

using BrowserAction = velmora_program::browser_settings::BrowserSettingsAction;

// The dialog carries its choice as a plain number, so the enumerator is cast for the comparison. A
// number that matches no enumerator simply compares false.
constexpr bool is_browser_action(int32_t action, BrowserAction named) { return action == static_cast<int32_t>(named); }

// The line committed before the action starts. An action without wording of its own, an unknown
// number included, gets the general last one.
std::string_view browser_status(int32_t action) {
  if (is_browser_action(action, BrowserAction::CheckChrome)) return "Checking connected Google Chrome profiles\u2026";
  if (is_browser_action(action, BrowserAction::InstallPelko)) return "Setting up Pelko\u2026";
  if (is_browser_action(action, BrowserAction::CheckPelko)) return "Checking connected Pelko profiles\u2026";
  return "Checking browser settings\u2026";
}

// A browser setting runs while the screen is kept drawn and the App's events handled; Esc gives
// up waiting on the actions that ask another program (which goes on by itself).
dovek_async::Async<Outcome> browser_setting(int32_t action, Context& ctx) {
  auto& parts = ctx.parts;
  if (!ctx.session.browser) co_return missing("browser settings");
  const auto& menu = *ctx.session.browser;
  if (auto r = commit_texts(parts.out, ctx.terminal, {std::string(browser_status(action))}); !r)
    co_return outcome::Failed{r.error()};
  // Esc ends the wait for these three alone. With any other action the key is read and ignored,
  // and the loop keeps waiting.
  const bool may_abandon = is_browser_action(action, BrowserAction::CheckChrome) ||
                           is_browser_action(action, BrowserAction::InstallPelko) ||
                           is_browser_action(action, BrowserAction::CheckPelko);
  auto ex = co_await dovek_async::current_executor();
  // Spawned as a task of its own, so it makes progress while this coroutine draws and handles
  // events; the loop waits on its join.
  auto task = dovek_async::spawn(ex, menu.run(action));
  std::optional<std::expected<std::string, std::string>> result;
  // Each pass draws a frame, then waits for the action's end, terminal input or an App event. The
  // holders are made anew in every pass, so a value from an earlier one is not mistaken for news.
  while (!result) {
    if (auto r = parts.loop.draw(ctx.terminal); !r) co_return outcome::Failed{r.error().message()};
    std::optional<std::expected<std::string, std::string>> ended;
    // The outer optional tells whether the wait finished in this pass, the inner one whether it
    // brought anything. An empty inner value means the end of input for the terminal, and nothing
    // to take for the App events.
    std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> term;
    std::optional<std::optional<event::AppEvent>> appev;
    {
      // The events' wait takes nothing: an event that comes as another wins stays queued.
      auto op = dovek_async::first_of(dovek_async::into(task.join(), ended), dovek_async::into(ctx.input.next(), term),
                                      dovek_async::until_ready(parts.loop.app_events().readiness()));
      // The winner's index counts from 0: the action, the terminal, the App events. Only index 2
      // needs a fetch here, because readiness just says that something waits, while `into` has
      // already filled the holder of the other two.
      if (co_await std::move(op) == 2) appev.emplace(parts.loop.app_events().try_recv());
    }
    if (ended) {
      result = std::move(*ended);
    } else if (term) {
      if (!*term) break;  // the end of input: stop waiting
      // Null for events that are not keys, which are passed over like any key but Esc.
      const auto* key = std::get_if<dovek_tui::custom_terminal::input::Key>(&**term);
      if (may_abandon && key && key->code == dovek_tui::custom_terminal::input::KeyCode::Esc) break;
    } else if (appev && *appev) {
      if (auto r = parts.loop.handle_idle_app_event(std::move(**appev), ctx.terminal); !r)
        co_return outcome::Failed{r.error().message()};
    }
  }
  // No result means the wait was given up, by Esc or the end of input. Otherwise the action's text
  // is shown whether it succeeded or failed, so a failed browser action does not fail the step.
  std::string said = !result ? std::string("Stopped waiting for browser settings.")
                             : (*result ? std::move(**result) : std::move(result->error()));
  if (auto r = commit_texts(parts.out, ctx.terminal, {std::move(said)}); !r) co_return outcome::Failed{r.error()};
  // The menu comes back after the closing line is committed, also when the wait was given up.
  // Without a server session it is opened as not desktop managed.
  auto reopened = dialogs::dialog_openers::browser_settings(
      parts.overlays, parts.out, ctx.terminal, ctx.session.session && ctx.session.session->desktop_managed(), menu);
  if (!reopened) co_return outcome::Failed{reopened.error().message()};
  co_return outcome::Continue{};
}

// A chat without a server session counts as not being in plan mode. A failed query is an error,
// not false, so callers check the expected before they read the flag.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> in_plan_mode(Context& ctx) {
  if (!ctx.session.session) co_return false;
  auto op = dovek_chat::session::settings::plan_mode(*ctx.session.session);
  co_return co_await std::move(op);
}

// The memory file opened in the user's editor, the terminal lent to it meanwhile.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> edit_memory_file(std::string path, Context& ctx) {
  namespace eh = dovek_chat::app::composer::external_editor_host;
  // Plan mode is asked and the editor command resolved before the terminal is suspended, so a
  // refusal at either point leaves the screen alone.
  auto plan = co_await in_plan_mode(ctx);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (*plan) co_return std::unexpected(std::string(kMemoryPlanMode));
  auto env = dovek_env::Environment::capture();
  auto command = eh::resolve_editor_command(env);
  if (!command) co_return std::unexpected(command.error().message());
  if (auto r = eh::suspend(ctx.terminal); !r) co_return std::unexpected(r.error().message());
  // The editor blocks until the user closes it, so it runs on the blocking executor. The lambda
  // refers to locals of this coroutine, which stay alive because the next line waits for it to
  // end.
  auto run_op = dovek_async::run_blocking(ctx.session.blocking, [&] { return eh::run_editor(*command, path, env); });
  auto ran = co_await std::move(run_op);
  // The terminal is taken back before the editor's own result is looked at, so a failed editor
  // still returns to the interface. If both fail, the resume error is the one reported.
  if (auto r = eh::resume(ctx.terminal); !r) co_return std::unexpected(r.error().message());
  if (!ran) co_return std::unexpected(ran.error().message());
  co_return std::expected<void, std::string>{};
}

// Copying a path and editing a file are handled here; the other actions go to the memory service.
// Results and errors go to the dialog rather than into the Outcome, except a failed terminal
// write. The dialog is looked up anew after each wait, and if another one or none is open by then,
// the result is dropped.
dovek_async::Async<Outcome> memory_action(dovek_tui::memory_dialog::MemoryDialogOutcome action, Context& ctx) {
  namespace mo = dovek_tui::memory_dialog::outcome;
  auto& parts = ctx.parts;
  const auto* host = ctx.session.memory.get();
  // Reads the state at the moment of the call, so it must run after an action to show its effect.
  // Without a memory service it yields that error instead.
  auto listing = [&]() -> std::expected<dovek_tui::memory_dialog::MemoryData, std::string> {
    if (!host) return std::unexpected(turn::turn_host::missing_service("memory"));
    return host->memory_state();
  };
  if (auto* copy = std::get_if<mo::CopyPath>(&action)) {
    // OSC 52 asks the terminal to set the clipboard: the prefix, the text in base64, then BEL. A
    // path `abc` goes out as `YWJj`. The encoding also keeps a control character in the path from
    // ending the sequence early.
    std::string osc = "\x1b]52;c;";
    dovek_formats::append_base64(osc, copy->path);
    osc += '\a';
    if (auto r = ctx.terminal.write_and_flush(osc); !r) co_return outcome::Failed{r.error().message()};
    if (auto* d = parts.overlays.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>()) d->finish_action(listing());
    co_return outcome::Continue{};
  }
  if (auto* edit = std::get_if<mo::EditFile>(&action)) {
    auto op = edit_memory_file(std::move(edit->path), ctx);
    auto edited = co_await std::move(op);
    if (auto* d = parts.overlays.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>()) {
      // Errors, from the edit or from reading the state afterwards, end the action through
      // finish_action. Success refreshes the dialog with the state read after the editor closed.
      if (!edited) {
        d->finish_action(std::unexpected(std::move(edited.error())));
      } else if (auto data = listing()) {
        d->refresh(std::move(*data));
      } else {
        d->finish_action(std::move(data));
      }
    }
    co_return outcome::Continue{};
  }
  // A switch that took leaves the dialog where it was, showing the new values.
  const bool a_switch =
      std::holds_alternative<mo::SetUseMemories>(action) || std::holds_alternative<mo::SetGenerateMemories>(action);
  // A placeholder; each of the three branches below assigns the real result.
  std::expected<dovek_tui::memory_dialog::MemoryData, std::string> result = std::unexpected(std::string());
  // Unlike the editor path, plan mode does not refuse the action here: the flag is handed to the
  // service with it. If the mode cannot be learned, the action is not run at all.
  if (auto plan = co_await in_plan_mode(ctx); !plan) {
    result = std::unexpected(std::move(plan.error()));
  } else if (!host) {
    // With no host, listing gives the missing-service error, which is what the dialog should show.
    result = listing();
  } else {
    auto op = host->run_memory_action(std::move(action), *plan);
    result = co_await std::move(op);
  }
  if (auto* d = parts.overlays.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>()) {
    if (a_switch && result) d->refresh(std::move(*result));
    else d->finish_action(std::move(result));
  }
  co_return outcome::Continue{};
}

}  // namespace

// Tests the kinds one after another. A matching branch may move the payload out of `action`, so
// nothing may read that payload afterwards; each branch returns. Most hosts' errors become
// outcome::Failed with their text, and a kind without a branch falls through to the end and does
// nothing.
dovek_async::Async<Outcome> dispatch_outcome(dialogs::DialogAction action, Context& ctx) {
  auto& parts = ctx.parts;
  if (auto* m = std::get_if<dialogs::dialog_action::SelectModel>(&action.kind)) {
    auto op = settings::settings_host::change_model(
        settings::settings_host::Parts{parts.out, parts.loop, parts.status, parts.conversation, parts.switching,
                                       parts.overlays},
        ctx.terminal, ctx.session, std::move(m->choice.provider), std::move(m->choice.model), m->choice.effort);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* f = std::get_if<dialogs::dialog_action::FastMode>(&action.kind)) {
    auto op = settings::settings_host::fast(
        settings::settings_host::Parts{parts.out, parts.loop, parts.status, parts.conversation, parts.switching,
                                       parts.overlays},
        ctx.terminal, ctx.session, settings::settings_host::speed_name(f->speed));
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* f = std::get_if<fork::Fork>(&action.kind)) {
    auto op = fork::fork(parts.input_area, parts.out, ctx.session, std::move(f->fork_ref), std::move(f->worktree_root));
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (std::holds_alternative<dialogs::dialog_action::Appearance>(action.kind) ||
      std::holds_alternative<dialogs::dialog_action::SyntaxTheme>(action.kind)) {
    if (!ctx.session.paths) co_return missing("state root");
    // The whole action is passed on, not a payload, because this branch covers two kinds and the
    // callee has to tell them apart.
    auto op = local_commands::picker_dispatch::dispatch_picker_outcome(std::move(action), parts.out, ctx.terminal,
                                                                       *ctx.session.paths, ctx.session.blocking);
    auto done = co_await std::move(op);
    // A failure here is just a red notice and the idle loop goes on, unlike the branches that
    // return Failed.
    if (!done) parts.out.notice(done.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  if (auto* s = std::get_if<dialogs::dialog_action::Skill>(&action.kind)) {
    // A picked skill is submitted as if its command had been typed: a skill named `tidy` is sent
    // as `/tidy` and takes the path of any submitted message.
    auto op = submit(dovek_tui::composer::Submission{"/" + s->skill.name, {}}, ctx);
    co_return co_await std::move(op);
  }
  if (auto* e = std::get_if<dialogs::dialog_action::EditEarlierMessage>(&action.kind)) {
    // The message is passed by reference. That holds across the wait because `action` lives in
    // this coroutine's frame until it returns.
    auto op = edit_earlier_message(e->message, ctx);
    co_return co_await std::move(op);
  }
  if (auto* r = std::get_if<dialogs::dialog_action::Rename>(&action.kind)) {
    // Without a server session there is nothing to rename; the step ends quietly instead of
    // failing.
    if (!ctx.session.session) co_return outcome::Continue{};
    auto op = rename::rename_host::rename(parts.overlays, parts.out, ctx.terminal, *ctx.session.session,
                                          std::move(r->session_id), std::move(r->title));
    if (auto done = co_await std::move(op); !done) co_return outcome::Failed{done.error().message()};
    co_return outcome::Continue{};
  }
  if (auto* save = std::get_if<dialogs::dialog_action::SaveStatusLine>(&action.kind)) {
    // The check must come before the dereference below: `paths` is optional, and a context without
    // it ends the step with the missing-service text.
    if (!ctx.session.paths) co_return missing("state root");
    auto op = status_line::status_line_picker_host::save(parts.status, parts.out, ctx.terminal, *ctx.session.paths,
                                                         ctx.session.blocking, std::move(save->fields));
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error().message()};
    co_return outcome::Continue{};
  }
  if (auto* run = std::get_if<dialogs::dialog_action::Integrations>(&action.kind)) {
    auto op = plugins::integrations_host::run_integrations(std::move(run->action), parts.loop, parts.overlays,
                                                           ctx.terminal, ctx.input, ctx.session);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* remote = std::get_if<dialogs::dialog_action::RemoteControl>(&action.kind)) {
    // The host takes the switch as a word, so the flag is turned into `on` or `off`.
    auto op = remote::remote_host::run(remote->on ? "on" : "off", parts, ctx.terminal, ctx.input, ctx.session);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* b = std::get_if<dialogs::dialog_action::BrowserSetting>(&action.kind)) {
    auto op = browser_setting(b->value, ctx);
    co_return co_await std::move(op);
  }
  if (auto* m = std::get_if<dialogs::dialog_action::Mcp>(&action.kind)) {
    auto op = mcp::mcp_action_host::run(std::move(m->request), parts.loop, parts.overlays, ctx.terminal, ctx.input,
                                        ctx.session);
    if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
    co_return outcome::Continue{};
  }
  if (auto* m = std::get_if<dialogs::dialog_action::Memory>(&action.kind)) {
    auto op = memory_action(std::move(m->outcome), ctx);
    co_return co_await std::move(op);
  }
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::idle_loop::idle_dispatch
