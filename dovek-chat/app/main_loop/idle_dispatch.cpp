/*
 * Turns what the idle loop read into work: dispatch_idle_step picks the branch for the outcome,
 * awaits it and returns whether the loop goes on, quits or has failed. Messages pass through
 * submit, which adds skills and attachments, and then send_turn, which echoes and records the text
 * before hosting the turn. Dialog choices go to dispatch_outcome, and most other steps to hosts
 * that see the chat through Hosts. The interface state is mostly read directly and changed by
 * sending events.
 */
#include "dovek-chat/app/main_loop/idle_dispatch.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/commands/table.h"
#include "dovek-chat/app/composer/external_editor_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/pager_host.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/overloaded.h"
#include "dovek-chat/app/plan_decision/plan_decision_host.h"
#include "dovek-chat/app/settings/cycle_plan_mode.h"
#include "dovek-chat/app/shell/shell_host.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/app/turn/submission.h"
#include "dovek-chat/app/voice/request.h"
#include "dovek-chat/app/voice/voice_host.h"
#include "dovek-chat/app/watch/take_up.h"

namespace dovek_chat::app::main_loop::idle_dispatch {

namespace {

// The draft goes to the external editor; the editor runs on the blocking pool, and the events
// that come meanwhile wait in the App's channel until the loop reads them again.
dovek_async::Async<Outcome> edit_externally(Context& ctx) {
  namespace eh = dovek_chat::app::composer::external_editor_host;
  auto& host = ctx.parts;
  // One capture serves both the preparation and the run, so the two see the same variables.
  auto env = dovek_env::Environment::capture();
  auto& around = host.around();
  auto edit = eh::begin(around.state().input_area.composer(), ctx.terminal, env);
  // If the edit can't be prepared, the user gets a notice and the draft stays as it was, with no
  // popup closed.
  if (!edit) {
    host.out().notice(edit.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  (void)around.send(ui::ev::PopupsClosed{});
  // The lambda refers to `edit` and `env` in this frame; both remain there because the coroutine
  // is suspended until the editor has ended.
  auto run_op = dovek_async::run_blocking(ctx.session.blocking,
                                          [&] { return eh::run_editor(edit->command(), edit->path(), env); });
  auto ran = co_await std::move(run_op);
  // The composer's room takes the terminal back and the edited text in.
  auto done = eh::finish(ctx.terminal, *edit, std::move(ran));
  // A terminal that could not be taken back ends the step; the edited text is dropped.
  if (!done) co_return outcome::Failed{done.error().message()};
  // `done` is nested: the outer layer says whether the terminal came back, the inner one holds
  // either the edited text or the reason there is none. In both inner cases the popups are then
  // matched to the composer again.
  if (*done) (void)around.send(ui::ev::ComposerTextEdited{std::move(**done)});
  else host.out().notice(done->error(), /*error=*/true);
  (void)around.send(ui::ev::PopupsFollowComposer{});
  co_return outcome::Continue{};
}

// Sends `draft` as a turn (echoed, recorded in the input history, anchored for going back to it)
// and hosts the turn to its end.
dovek_async::Async<Outcome> send_turn(turn::helpers::Submission draft, Context& ctx) {
  auto& host = ctx.parts;
  // Kept apart because the draft is moved into the preparation. The input history and the list of
  // earlier messages get the text as typed, while the server gets the prepared text.
  const std::string typed = draft.text;
  // The provider follows from the model on display; before any settings are known it stays as the
  // caller set it.
  if (const auto& settings = host.around().state().status.settings())
    draft.provider = turn::helpers::provider_for_model(settings->display_model());
  auto prepared_op = turn::helpers::prepare_submission(std::move(draft), ctx.session.blocking);
  auto prepared = co_await std::move(prepared_op);
  auto& around = host.around();
  const auto& conversation = around.state().conversation;
  const std::string id = conversation.name_submitted_message();
  const size_t start = conversation.transcript().lines.size();
  // The echo comes first. If the terminal fails, the message is neither listed, nor recorded in
  // the history, nor sent.
  if (auto r = host.out().commit(BlockKind::UserMessage, std::move(prepared.echo), ctx.terminal); !r)
    co_return outcome::Failed{r.error().message()};
  (void)around.send(ui::ev::EarlierMessageAdded{
      dialogs::EarlierMessage{typed, id, conversation.message_start(start), conversation.transcript().lines.size()}});
  around.state().input_area.record_input_history(typed);
  dovek_chat::session::Message message{.id = id, .text = prepared.text, .attachments = {}};
  // The attachment carries only the file's name, not its full path, and the image's bytes are
  // moved instead of copied.
  for (auto& image : prepared.images)
    message.attachments.push_back({image.path.filename().string(), image.mime_type, std::move(image.bytes)});
  auto done_op = turn::turn_host::run_turn(host, ctx.terminal, ctx.input, ctx.session,
                                           turn::turn_host::NewTurn{std::move(message)});
  auto done = co_await std::move(done_op);
  if (!done) co_return outcome::Failed{done.error()};
  co_return outcome::Continue{};
}

}  // namespace

// Builds the draft for a message from its text and attachments, then waits until the turn it
// starts has ended.
dovek_async::Async<Outcome> submit(dovek_tui::composer::Submission submission, Context& ctx) {
  turn::helpers::Submission draft{.text = submission.text, .attachments = {}, .skills = {}, .provider = {}};
  // An agent of another maker runs no skills of ours: its text names none.
  const auto& settings = ctx.parts.around().state().status.settings();
  // The backends are compared by number: one above Velmora counts as external. Without settings
  // the test is false, so skills are still looked up.
  const bool external = settings && settings->backend > dovek_protocol::v1::Backend::Velmora;
  if (ctx.session.skills && !external)
    draft.skills =
        ctx.session.skills->resolve_mentions(submission.text, ctx.parts.around().state().status.workspace_root());
  for (const auto& a : submission.attachments) draft.attachments.push_back({a.path, a.mime_type});
  auto op = send_turn(std::move(draft), ctx);
  co_return co_await std::move(op);
}

// The accessors below go through the context at every call and hold no copies, so a host that asks
// again after an await sees the current state.
const ui::InterfaceState& Hosts::Pieces::state() { return ctx_.parts.around().state(); }
ui::Sender& Hosts::Pieces::sender() { return ctx_.parts.around(); }
InterfaceLoop& Hosts::Pieces::loop() { return ctx_.parts.loop(); }
composer::terminal_input::TerminalInput& Hosts::Pieces::terminal_input() { return ctx_.input; }
const composer::InputArea& Hosts::Pieces::input_area() { return state().input_area; }
const turn::LiveTurn& Hosts::Pieces::live_turn() { return state().live; }
const drawing::ConversationView& Hosts::Pieces::conversation() { return state().conversation; }
const status_line::SessionStatus& Hosts::Pieces::status() { return state().status; }
const std::filesystem::path& Hosts::Pieces::workspace_root() { return state().status.workspace_root(); }
const side::ConversationSwitch& Hosts::Pieces::switching() { return state().switching; }
const watched::Watch& Hosts::Pieces::watch() { return state().watch; }
// The state is handed out as const, so this and the next two methods make their changes by sending
// an event.
void Hosts::Pieces::set_composer_text(std::string text) {
  (void)sender().send(ui::ev::ComposerTextSet{std::move(text)});
}
void Hosts::Pieces::request_side(side::SideRequest request) {
  (void)sender().send(ui::ev::SideRequested{std::move(request)});
}
void Hosts::Pieces::open_skills_picker(std::vector<skills::skill_catalogue::SkillEntry> catalogue) {
  (void)sender().send(ui::ev::SkillsPickerOpened{std::move(catalogue)});
}
turn::TurnHost& Hosts::Pieces::turn() { return ctx_.parts; }

// Builds the narrower context that commands and hosts receive. It refers to this object's own
// interface and its callbacks hold `ctx` by reference, so a Hosts must not outlive the Context it
// was made from.
Hosts::Hosts(Context& ctx)
    : interface_(ctx),
      context_{
          .session = ctx.session,
          .out = ctx.parts.out(),
          .dialogs = ctx.parts.around().state().overlays,
          .terminal = ctx.terminal,
          .send_turn =
              [&ctx](std::string text) {
                // Sends the text as it is, with no skill lookup; the callback after this one goes
                // through submit and does resolve mentions.
                return send_turn(
                    turn::helpers::Submission{.text = std::move(text), .attachments = {}, .skills = {}, .provider = {}},
                    ctx);
              },
          .send_prompt =
              [&ctx](std::string text) {
                return submit(dovek_tui::composer::Submission{std::move(text), {}}, ctx);
              },
          .interface = interface_,
      } {}

// Awaits one step to its end, so the loop gets control back only when a turn or command is over.
// `action` is held by value, which lets the branches move out of it.
dovek_async::Async<Outcome> dispatch_idle_step(IdleOutcome action, Context& ctx) {
  auto& host = ctx.parts;
  // Lives in this frame for the whole step, because the hosts below are handed a reference into
  // it.
  Hosts dispatch_hosts(ctx);
  auto& hosts = dispatch_hosts.context();
  if (std::holds_alternative<idle::Continue>(action)) co_return outcome::Continue{};
  if (std::holds_alternative<idle::Quit>(action)) co_return outcome::Quit{};
  if (auto* s = std::get_if<idle::Submit>(&action)) {
    auto op = submit(std::move(s->submission), ctx);
    co_return co_await std::move(op);
  }
  if (auto* sh = std::get_if<idle::Shell>(&action)) {
    auto op = shell::shell_host::run({std::move(sh->command), std::move(sh->typed)}, hosts);
    co_return co_await std::move(op);
  }
  if (auto* s = std::get_if<idle::Slash>(&action)) {
    auto op = commands::run(commands::Invocation{std::move(s->command), std::move(s->typed)}, hosts);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::CtrlL>(action)) {
    // The transcript is written out again; a terminal that refuses ends the step as Failed.
    if (auto r = host.out().reset_transcript(ctx.terminal); !r) co_return outcome::Failed{r.error().message()};
    co_return outcome::Continue{};
  }
  if (auto* d = std::get_if<idle::Dialog>(&action)) {
    auto op = dispatch_outcome(std::move(d->action), ctx);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::CyclePlanMode>(action)) {
    auto op = settings::cycle_plan_mode(hosts);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::ViewTranscript>(action)) {
    auto op = dialogs::pager_host::view_transcript(hosts);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::ExternalEditor>(action)) {
    auto op = edit_externally(ctx);
    co_return co_await std::move(op);
  }
  if (auto* p = std::get_if<idle::PlanDecision>(&action)) {
    // The choice is narrowed to a flag: a decision of 2 passes true, any other value false.
    auto op = plan_decision::implement_plan(std::move(p->body), p->decision == 2, hosts);
    co_return co_await std::move(op);
  }
  if (auto* v = std::get_if<idle::VoiceRequest>(&action)) {
    auto op = voice::voice_host::run_request(std::move(*v), hosts);
    co_return co_await std::move(op);
  }
  if (auto* w = std::get_if<idle::WatchedTurn>(&action)) {
    auto op = watch::take_up(std::move(*w), hosts);
    co_return co_await std::move(op);
  }
  // An outcome without a branch above is taken as nothing to do.
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::main_loop::idle_dispatch
