/*
 * Turns one idle action into its effect and reports an outcome to the loop that asked.
 * dispatch_idle_step tests the action's alternatives one after another and hands the match to a
 * host or a local helper, awaiting it before it returns. Typed prompts, the commands the server
 * runs and skills chosen in the popup meet in send_turn, which prepares the text, commits its
 * echo, records it and then hosts the turn. The coroutines keep the Context by reference across
 * their suspensions, so it must outlive the awaited call. An error the chat can live with becomes
 * a notice and Continue; Failed ends the loop in server_dispatch.
 */
#include "dovek-chat/app/dispatch/idle_dispatch.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/composer/external_editor_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/dialogs/pager_host.h"
#include "dovek-chat/app/dispatch/slash_dispatch.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/fork/fork_host.h"
#include "dovek-chat/app/git_diff/diff_viewer_host.h"
#include "dovek-chat/app/overloaded.h"
#include "dovek-chat/app/plan_decision/plan_decision_host.h"
#include "dovek-chat/app/plugins/integrations_host.h"
#include "dovek-chat/app/remote/remote_host.h"
#include "dovek-chat/app/rename/rename_host.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/app/shell/background_shells.h"
#include "dovek-chat/app/shell/shell_host.h"
#include "dovek-chat/app/side/side_request.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/app/status_line/status_line_picker_host.h"
#include "dovek-chat/app/turn/submission.h"
#include "dovek-chat/app/voice/request.h"
#include "dovek-chat/app/voice/voice_host.h"
#include "dovek-chat/app/watch/take_up.h"
#include "dovek-chat/session/settings.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/diff_viewer.h"
#include "text/utf8.h"

namespace dovek_chat::app::dispatch::idle_dispatch {

namespace {

// The name without its leading slash and its argument. `typed` must hold at least one character,
// since substr(1) throws on an empty string. In "/fork now" the search from 1 finds the space at
// 5, and 5 - 1 = 4 characters from 1 on give "fork"; without white space the whole rest is the
// name.
std::string command_name(const std::string& typed) {
  auto end = typed.find_first_of(" \t\n", 1);
  return typed.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// The diff view's keys and the terminal's events, read through the loop's input.
struct DiffIo final : git_diff::diff_viewer_host::DiffViewerIo {
  composer::terminal_input::TerminalInput& input;
  explicit DiffIo(composer::terminal_input::TerminalInput& i) : input(i) {}
  dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override {
    return input.next();
  }
  // Lends the view's state to a DiffViewer for a single key. The lines are moved in and out again
  // rather than copied, so a key costs the same on a long diff as on a short one; true asks for
  // the view to be closed.
  bool handle_key(git_diff::diff_viewer_host::DiffView& view,
                  const dovek_tui::custom_terminal::input::Key& key) override {
    dovek_tui::diff_viewer::DiffViewer keys{
        .lines = std::move(view.lines), .scroll = view.scroll, .height = view.page_size};
    const bool close = keys.handle_key(key);
    // Given back even when the key closes the view: since the move above, view.lines has held
    // nothing to rely on. The height is not written back, so the page size stays the view's own.
    view.lines = std::move(keys.lines);
    view.scroll = keys.scroll;
    return close;
  }
};

// Shows the workspace's diff on the full screen. A failure to enter or to fit the screen ends the
// dispatch before the viewer starts.
dovek_async::Async<Outcome> show_diff(Context& ctx) {
  auto screen = drawing::full_screen::FullScreen::enter(ctx.terminal, STDOUT_FILENO);
  if (!screen) co_return outcome::Failed{screen.error().message()};
  if (auto r = screen->fit(); !r) co_return outcome::Failed{r.error().message()};
  // A local of this coroutine, so the reference the viewer gets stays valid across the await
  // below.
  DiffIo io(ctx.input);
  auto runner = std::make_shared<git_diff::ProcessGitRunner>();
  auto op = git_diff::diff_viewer_host::run(ctx.terminal, runner, ctx.parts.status.workspace_root(),
                                            dovek_tui::diff_viewer::render_diff_text, io);
  auto shown = co_await std::move(op);
  // Left before the result is looked at, so that a failed viewer gives the chat its screen back
  // too.
  screen->leave();
  if (!shown) co_return outcome::Failed{shown.error().message()};
  co_return outcome::Continue{};
}

// The draft goes to the external editor; the editor runs on the blocking pool, and the events
// that come meanwhile wait in the App's channel until the loop reads them again.
dovek_async::Async<Outcome> edit_externally(Context& ctx) {
  namespace eh = dovek_chat::app::composer::external_editor_host;
  auto& parts = ctx.parts;
  auto env = dovek_env::Environment::capture();
  auto edit = eh::begin(parts.input_area.composer(), ctx.terminal, env);
  // Without an edit there is nothing to run or to finish; the draft stays in the composer and the
  // popups are left alone.
  if (!edit) {
    parts.out.notice(edit.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  // Popups follow the composer's text, which the editor may change; they are closed now and built
  // again from the new text by the sync at the end.
  parts.input_area.popups().close_all();
  // The lambda reads `edit` and `env` by reference from another thread. Both live in this
  // coroutine's frame, and the await below keeps them there until the editor has ended.
  auto run_op = dovek_async::run_blocking(ctx.session.blocking,
                                          [&] { return eh::run_editor(edit->command(), edit->path(), env); });
  auto ran = co_await std::move(run_op);
  // Called whether the editor succeeded or not: finish gets the run's result along with the
  // composer and the terminal that begin was given, and a failure comes back as a notice.
  auto done = eh::finish(parts.input_area.composer(), ctx.terminal, *edit, std::move(ran));
  if (!done) parts.out.notice(done.error(), /*error=*/true);
  parts.input_area.popups().sync(parts.input_area.composer(), parts.input_area.skill_list());
  co_return outcome::Continue{};
}

// Sends `draft` as a turn (echoed, recorded in the input history, anchored for going back to it)
// and hosts the turn to its end.
dovek_async::Async<Outcome> send_turn(turn::helpers::Submission draft, Context& ctx) {
  auto& parts = ctx.parts;
  // Copied before the draft is moved away. The input history and the list of earlier messages keep
  // the text as typed, while the message to the server carries the prepared text.
  const std::string typed = draft.text;
  auto prepared_op = turn::helpers::prepare_submission(std::move(draft), ctx.session.blocking);
  auto prepared = co_await std::move(prepared_op);
  const std::string id = parts.conversation.name_submitted_message();
  // Has to be read before the echo is committed, as the record below pairs it with the length
  // afterwards. If the echo takes the transcript from 40 lines to 43, the record holds 40 and 43,
  // the range the message covers.
  const size_t start = parts.conversation.transcript().lines.size();
  // The echo comes first: when it cannot be written, nothing is recorded and no turn is started.
  if (auto r = parts.out.commit(BlockKind::UserMessage, std::move(prepared.echo), ctx.terminal); !r)
    co_return outcome::Failed{r.error().message()};
  parts.conversation.add_earlier_message(
      dialogs::EarlierMessage{typed, id, start, parts.conversation.transcript().lines.size()});
  parts.input_area.record_input_history(typed);
  // Bears the same id as the earlier-message record, so the message on the server and its place in
  // the transcript can be matched.
  dovek_chat::session::Message message{.id = id, .text = prepared.text, .attachments = {}};
  // An image goes under its file name alone, without its directories: /tmp/shots/a.png is sent as
  // a.png.
  for (auto& image : prepared.images)
    message.attachments.push_back({image.path.filename().string(), image.mime_type, std::move(image.bytes)});
  auto done_op = turn::turn_host::run_turn(parts, ctx.terminal, ctx.input, ctx.session,
                                           turn::turn_host::NewTurn{std::move(message)});
  auto done = co_await std::move(done_op);
  if (!done) co_return outcome::Failed{done.error()};
  co_return outcome::Continue{};
}

// `/loop`, `/megaplan` and `/megareview` run on the server: their text goes as a turn of its own,
// the argument trimmed and left out when empty.
dovek_async::Async<Outcome> command_turn(std::string_view name, std::string_view argument, Context& ctx) {
  // "loop" with "  check the build " gives "/loop check the build"; an argument of white space
  // alone gives "/loop" with no blank after it.
  std::string text = "/" + std::string(name);
  if (auto arg = dovek_text::trim_white_space(argument); !arg.empty()) text += " " + std::string(arg);
  // Goes straight to send_turn and not through submit, so no skill mentions are looked up in the
  // argument.
  auto op = send_turn(
      turn::helpers::Submission{.text = std::move(text), .attachments = {}, .skills = {}, .provider = {}}, ctx);
  co_return co_await std::move(op);
}

// `/compact`: the server compacts the context as this client's own turn, hosted like a turn.
dovek_async::Async<Outcome> compact(Context& ctx) {
  auto& parts = ctx.parts;
  // send_turn adds an entry for a message it sends and controls::clear empties the list, so right
  // after /clear the command stops here with a dim line and the server is not asked.
  if (parts.conversation.earlier_messages().empty()) {
    auto dim = Line({dovek_tui::custom_terminal::buffer::Span{
        "nothing to compact",
        dovek_tui::custom_terminal::buffer::Style{.add = dovek_tui::custom_terminal::buffer::modifier::kDim}}});
    if (auto r = parts.out.commit(BlockKind::Notice, {std::move(dim)}, ctx.terminal); !r)
      co_return outcome::Failed{r.error().message()};
    co_return outcome::Continue{};
  }
  // CompactTurn carries no message, so nothing is echoed here and the list of earlier messages
  // does not grow.
  auto op = turn::turn_host::run_turn(parts, ctx.terminal, ctx.input, ctx.session, turn::turn_host::CompactTurn{});
  if (auto done = co_await std::move(op); !done) co_return outcome::Failed{done.error()};
  co_return outcome::Continue{};
}

// Shift+Tab: plan mode off when it is on, else on; a failure is shown and the chat stays idle.
dovek_async::Async<Outcome> cycle_plan_mode(Context& ctx) {
  auto& parts = ctx.parts;
  // Checked before the session is dereferenced for the fetch below.
  if (!ctx.session.session) co_return outcome::Failed{turn::turn_host::missing_service("server session")};
  // The mode is fetched anew for the key press, so the switch starts from what the server holds
  // and not from a value kept here.
  auto now_op = dovek_chat::session::settings::fetch_settings(*ctx.session.session);
  auto now = co_await std::move(now_op);
  if (!now) {
    parts.out.notice(now.error());
    co_return outcome::Continue{};
  }
  using dovek_protocol::v1::SessionMode;
  // Only Plan leads to Default; a session in another mode goes to Plan.
  const auto mode = now->mode == SessionMode::Plan ? SessionMode::Default : SessionMode::Plan;
  auto set_op = settings::settings_host::set_mode(parts.loop, ctx.terminal, ctx.session, mode);
  auto set = co_await std::move(set_op);
  if (!set) co_return outcome::Failed{set.error()};
  // The result has two layers: an error has already ended the dispatch above, and a success may
  // still carry a text, which is shown when there is one.
  if (*set) parts.out.notice(**set);
  co_return outcome::Continue{};
}

}  // namespace

// The way of text sent as a prompt: skills it mentions are resolved against the workspace root
// when there is a catalogue, the attachments are added, and send_turn does the rest.
dovek_async::Async<Outcome> submit(dovek_tui::composer::Submission submission, Context& ctx) {
  // The text is copied, not moved, because resolve_mentions reads it again below.
  turn::helpers::Submission draft{.text = submission.text, .attachments = {}, .skills = {}, .provider = {}};
  if (ctx.session.skills)
    draft.skills = ctx.session.skills->resolve_mentions(submission.text, ctx.parts.status.workspace_root());
  for (const auto& a : submission.attachments) draft.attachments.push_back({a.path, a.mime_type});
  auto op = send_turn(std::move(draft), ctx);
  co_return co_await std::move(op);
}

// Takes the action by value and moves its parts into the matching handler. A branch that matches
// returns, so a part that has been moved from is not read again further down.
dovek_async::Async<Outcome> dispatch_idle_step(IdleOutcome action, Context& ctx) {
  auto& parts = ctx.parts;
  if (std::holds_alternative<idle::Continue>(action)) co_return outcome::Continue{};
  if (std::holds_alternative<idle::Quit>(action)) co_return outcome::Quit{};
  if (auto* s = std::get_if<idle::Submit>(&action)) {
    auto op = submit(std::move(s->submission), ctx);
    co_return co_await std::move(op);
  }
  if (auto* sh = std::get_if<idle::Shell>(&action)) {
    auto op = shell::shell_host::run({std::move(sh->command), std::move(sh->typed)}, ctx);
    co_return co_await std::move(op);
  }
  if (auto* s = std::get_if<idle::Slash>(&action)) {
    using K = dovek_tui::slash::SlashCommand::Kind;
    switch (s->command.kind) {
      case K::Quit:
        co_return outcome::Quit{};
      case K::Btw:
        // An empty argument goes as nullopt, which keeps "no text given" apart from a text. The
        // loop in server_dispatch looks for a side request at the top of its next pass, so
        // Continue is enough here.
        side::side_request::request(parts.switching, parts.input_area, parts.out,
                                    s->command.arg.empty() ? std::nullopt : std::optional(s->command.arg));
        co_return outcome::Continue{};
      case K::Ps:
      case K::Stop: {
        shell::background_shells::SessionShellServer server(ctx.session.session);
        // Fits the writer's I/O error to the string error the shell functions take. It and
        // `server` are locals of this case, alive until the await below is done.
        shell::background_shells::Commit commit = [&ctx](std::vector<Line> lines) -> std::expected<void, std::string> {
          if (auto r = ctx.parts.out.commit(BlockKind::Notice, std::move(lines), ctx.terminal); !r)
            return std::unexpected(r.error().message());
          return {};
        };
        auto op = s->command.kind == K::Ps ? shell::background_shells::list(server, commit)
                                           : shell::background_shells::stop(server, commit);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
        co_return outcome::Continue{};
      }
      case K::Diff: {
        auto op = show_diff(ctx);
        co_return co_await std::move(op);
      }
      case K::Plan:
      case K::Fast:
      case K::Model:
      case K::Effort: {
        // Without an argument /model and /effort open their pickers.
        if ((s->command.kind == K::Model || s->command.kind == K::Effort) && s->command.arg.empty()) {
          // "/model" alone comes this way, while "/model x" goes on to model_command below. A
          // picker that fails to open is only a notice.
          auto op = slash_dispatch::dispatch_slash(std::move(s->command), parts.overlays, parts.input_area,
                                                   parts.status, parts.out, ctx.terminal, ctx.session);
          if (auto ran = co_await std::move(op); !ran) parts.out.notice(ran.error(), /*error=*/true);
          co_return outcome::Continue{};
        }
        // One operation is chosen by kind and awaited once, so a single check covers the four.
        // Effort can be the last arm without a test, as the case labels let no other kind in.
        auto op =
            s->command.kind == K::Plan
                ? settings::settings_host::plan(parts.out, parts.loop, ctx.terminal, ctx.session, s->command.arg)
            : s->command.kind == K::Fast
                ? settings::settings_host::fast(
                      settings::settings_host::Parts{parts.out, parts.loop, parts.status, parts.conversation,
                                                     parts.switching, parts.overlays},
                      ctx.terminal, ctx.session, s->command.arg)
            : s->command.kind == K::Model
                ? settings::settings_host::model_command(
                      settings::settings_host::Parts{parts.out, parts.loop, parts.status, parts.conversation,
                                                     parts.switching, parts.overlays},
                      ctx.terminal, ctx.session, s->command.arg)
                : settings::settings_host::effort(parts.out, parts.loop, ctx.terminal, ctx.session, s->command.arg);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
        co_return outcome::Continue{};
      }
      case K::Login:
      case K::Logout: {
        // One host serves both commands; the first argument is true for /logout and false for
        // /login.
        auto op = account::account_auth_host::run(
            s->command.kind == K::Logout,
            account::account_auth_host::Parts{parts.out, parts.loop, parts.input_area, parts.live_turn,
                                              parts.conversation, parts.status, parts.switching},
            ctx.terminal, ctx.input, ctx.session);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
        co_return outcome::Continue{};
      }
      case K::Plugins: {
        // Opened before the host runs, so the overlays it is handed already hold the dialog.
        parts.overlays.open_dialog(dovek_tui::integrations_dialog::IntegrationsDialog());
        auto op = plugins::integrations_host::run_integrations(dovek_tui::integrations_dialog::ListAction{}, parts.loop,
                                                               parts.overlays, ctx.terminal, ctx.input, ctx.session);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
        co_return outcome::Continue{};
      }
      case K::StatusLine:
        // Only opens the picker and returns at once; while a dialog is open the loop in
        // server_dispatch holds queued actions back.
        dialogs::dialog_openers::status_line_picker(parts.overlays, parts.status);
        co_return outcome::Continue{};
      case K::Remote: {
        auto op = remote::remote_host::run(s->command.arg, parts, ctx.terminal, ctx.input, ctx.session);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
        co_return outcome::Continue{};
      }
      case K::Voice: {
        if (!ctx.session.voice) co_return outcome::Failed{turn::turn_host::missing_service("voice service")};
        // The call keeps the sender by reference while it runs.
        const auto events = parts.loop.app_event_sender();
        auto op =
            voice::voice_host::run(parts.voice, parts.out, events, ctx.terminal, s->command.arg, *ctx.session.voice);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error().message()};
        co_return outcome::Continue{};
      }
      case K::Rename: {
        auto op =
            rename::rename_host::begin(parts.overlays, parts.out, ctx.terminal, *ctx.session.session, s->command.arg);
        if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error().message()};
        co_return outcome::Continue{};
      }
      case K::Changelog:
      case K::Theme:
      case K::Appearance:
      case K::Mcp:
      case K::Browser:
      case K::Remember:
      case K::Forget:
      case K::Memory:
      case K::Skills:
      case K::Unknown: {
        auto op = slash_dispatch::dispatch_slash(std::move(s->command), parts.overlays, parts.input_area, parts.status,
                                                 parts.out, ctx.terminal, ctx.session);
        auto ran = co_await std::move(op);
        // A command that fails is shown and the chat stays idle; Failed instead would end the
        // caller's loop.
        if (!ran) {
          parts.out.notice(ran.error(), /*error=*/true);
          co_return outcome::Continue{};
        }
        // On success the value tells whether the command asks to quit.
        if (*ran) co_return outcome::Quit{};
        co_return outcome::Continue{};
      }
      case K::Loop:
      case K::Megaplan:
      case K::Megareview: {
        // A view of a string literal, so it stays valid however long the turn is awaited.
        const std::string_view name = s->command.kind == K::Loop       ? "loop"
                                      : s->command.kind == K::Megaplan ? "megaplan"
                                                                       : "megareview";
        auto op = command_turn(name, s->command.arg, ctx);
        co_return co_await std::move(op);
      }
      case K::Compact: {
        auto op = compact(ctx);
        co_return co_await std::move(op);
      }
      // A skill or custom command chosen in the popup goes as the prompt its typed text would.
      case K::Skill:
      case K::CustomCommand: {
        // A skill chosen in the popup has its name in `arg`: "lint" becomes "/lint". A custom
        // command brings its text ready. Both go through submit, so mentions in them are resolved
        // as in typed text.
        std::string text = s->command.kind == K::Skill ? "/" + s->command.arg : s->command.text;
        auto op = submit(dovek_tui::composer::Submission{std::move(text), {}}, ctx);
        co_return co_await std::move(op);
      }
      // The server-session command dispatch takes these first.
      case K::Clear:
      case K::Goal:
      case K::Status:
      case K::Resume:
      case K::Fork:
      case K::Agents:
        // Only reached when the routing before this dispatch let one through. Typed as "/fork now"
        // it reads "internal error: /fork reached the idle dispatch".
        co_return outcome::Failed{"internal error: /" + command_name(s->typed) + " reached the idle dispatch"};
    }
    // The cases above return, so only a value without a case comes here. Leaving out a default
    // lets the compiler warn when a new kind is not handled.
    co_return outcome::Continue{};
  }
  // Unlike controls::clear this asks nothing of the server: the session and its thread stay as
  // they are, and only the transcript is reset.
  if (std::holds_alternative<idle::CtrlL>(action)) {
    if (auto r = parts.out.reset_transcript(ctx.terminal); !r) co_return outcome::Failed{r.error().message()};
    co_return outcome::Continue{};
  }
  if (auto* d = std::get_if<idle::Dialog>(&action)) {
    auto op = dispatch_outcome(std::move(d->action), ctx);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::CyclePlanMode>(action)) {
    auto op = cycle_plan_mode(ctx);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::ViewTranscript>(action)) {
    auto op = dialogs::pager_host::view_transcript(ctx);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<idle::ExternalEditor>(action)) {
    auto op = edit_externally(ctx);
    co_return co_await std::move(op);
  }
  if (auto* p = std::get_if<idle::PlanDecision>(&action)) {
    // Only the value 2 passes true. from_queued in server_dispatch writes 2 when the context is to
    // be cleared and 0 otherwise, so the two places must change together.
    auto op = plan_decision::implement_plan(std::move(p->body), p->decision == 2, ctx);
    co_return co_await std::move(op);
  }
  if (auto* v = std::get_if<idle::VoiceRequest>(&action)) {
    auto op = voice::voice_host::run_request(std::move(*v), ctx);
    co_return co_await std::move(op);
  }
  if (auto* w = std::get_if<idle::WatchedTurn>(&action)) {
    auto op = watch::take_up(std::move(*w), ctx);
    co_return co_await std::move(op);
  }
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::dispatch::idle_dispatch
