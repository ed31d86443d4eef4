/*
 * Runs one session in the terminal from its first screen until the user quits, another session is
 * to be opened, or something fails. The main conversation lasts as long as the loop, while a side
 * conversation may come and go beside it; both share one terminal and one input reader, and a flag
 * says which is shown. The loop hands the shown one to server_dispatch::run, and the exit that
 * comes back either ends the loop with an outcome or opens, switches or closes the side before the
 * next pass.
 */
#include "dovek-chat/app/main_loop/session_loop.h"

#include "dovek-chat/app/side/side_host.h"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "async/race.h"
#include "async/signals.h"
#include "async/task.h"
#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/main_loop/server_dispatch.h"
#include "dovek-chat/app/side/side_host.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/session/owner.h"
#include "dovek-chat/session/replay/server.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/history_file.h"
#include "dovek-tui/markdown.h"

namespace dovek_chat::app::main_loop::session_loop {

using dovek_tui::Error;

namespace ss = dovek_chat::session;

namespace {

// One conversation shown in the terminal: its App and the server session it talks to.
struct Conversation {
  // Shared, because the connection task's route state and `ctx` hold the session too.
  std::shared_ptr<ss::ServerSession> session;
  // On the heap, so the App keeps its address when a Conversation is moved, as it is on its way
  // out of open_side and into run_loop's `side`.
  std::unique_ptr<App> app;
  hosting::session_context::SessionContext ctx;
};

// `stage_deadline`: the run's one deadline of the agents-stage hint.
Conversation start(const Inputs& in, ss::recover::Opening opening, std::optional<ss::recover::Reopener> reopener,
                   App::Init init, std::optional<std::chrono::steady_clock::time_point> stage_deadline,
                   bool main = false) {
  // The sender is copied to the session, and to the main task's factory if there is one, before
  // the last use moves it into the App. All of them feed the one receiver the App reads.
  auto [tx, rx] = event::channel();
  Conversation c;
  c.session = std::make_shared<ss::ServerSession>(
      ss::ServerSession::Options{.events = tx, .desktop_managed = false, .resumed = {}});
  ss::route::RouteState state{.session = c.session, .convert = ss::convert_turn_event};
  // With a main task factory, `opening` and `reopener` go unused and the factory supplies its own
  // inputs. A side conversation takes the second branch even when a factory is set. One branch is
  // evaluated, so `state` is moved once.
  ss::recover::Inputs task_in = main && in.main_task ? in.main_task(std::move(state), tx)
                                                     : ss::recover::Inputs{.opening = std::move(opening),
                                                                           .reopener = std::move(reopener),
                                                                           .reach = in.reach,
                                                                           .state = std::move(state)};
  if (main) c.session->set_opener(in.opener);
  if (main && in.mcp_notices) c.session->with_mcp_notices();
  auto task = dovek_async::spawn(in.executor, ss::recover::run(std::move(task_in)));
  // The session gets the means to abort its own connection task, since no handle is kept in the
  // Conversation.
  c.session->set_task([task] { task.abort(); });
  c.app = std::make_unique<App>(std::move(init), in.executor, std::move(tx), std::move(rx));
  c.app->set_blocking(in.blocking);
  c.app->input_area().set_prompt_suggestions(in.prompt_suggestions);
  if (stage_deadline) c.app->show_stage_hint_until(*stage_deadline);
  // The skills and custom commands typed after "/" are the program's, known from the start.
  if (in.skills && c.app->input_area().skills().empty())
    if (auto catalogue = in.skills->entries(c.app->status().workspace_root()))
      c.app->input_area().set_skills(skills::skill_catalogue::slash_skills(std::move(*catalogue)));
  // A side conversation skips this step. Without a loader, the status line gets the configuration
  // made from no fields.
  if (main)
    c.app->initialize_status_line(
        c.session,
        in.status_line_load ? in.status_line_load
                            : [] { return dovek_config::status_line::StatusLineConfig::from_fields({}); },
        in.models);
  c.ctx = hosting::session_context::SessionContext{.session = c.session,
                                                   .cancel = {},
                                                   .blocking = in.blocking,
                                                   .sign_in_again = in.sign_in_again,
                                                   .status = in.status,
                                                   .skills = in.skills,
                                                   .browser = in.browser,
                                                   .models = in.models,
                                                   .integrations = in.integrations,
                                                   .account = in.account,
                                                   .mcp = in.mcp,
                                                   .voice = in.voice,
                                                   .remote = in.remote,
                                                   .memory = in.memory,
                                                   .paths = in.paths,
                                                   .sign_in = in.auth_driver,
                                                   .stage_sources = in.stage_sources};
  // A hook given by the program wins. The fallback needs the App's event sender, so it can be
  // built only once the App exists.
  if (!c.ctx.sign_in_again && in.auth_driver)
    c.ctx.sign_in_again = account::account_dialog_host::sign_in_again(c.app->events_tx, in.auth_driver);
  return c;
}

// Asks the server to close the side conversation of `main`'s thread.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> discard(
    const std::shared_ptr<ss::ServerSession>& main) {
  // The thread id and the client come from the ready session, so this waits for the main session
  // to open, or returns its error. A reply that isn't an acceptance, or one that declines, counts
  // as a failure just as a failed request does.
  auto ready_op = main->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return std::unexpected(ready.error().message);
  dovek_protocol::v1::Request req;
  req.set_thread_side_close_request().thread_id = ready->thread_id;
  auto reply_op = ready->client.request(std::move(req));
  auto reply = co_await std::move(reply_op);
  if (!reply) co_return std::unexpected(ss::ServerTurnError::from_client(reply.error()).message);
  const auto* accepted = reply->accepted();
  if (!accepted || !accepted->accepted) co_return std::unexpected(std::string(kSideNotDiscarded));
  co_return std::expected<void, std::string>{};
}

// Asks the server for a side thread of `main`'s thread, then starts a second Conversation attached
// to it. Nothing in run_loop changes until this has succeeded, so its caller can report an error
// and go on with the main conversation.
[[nodiscard]] dovek_async::Async<std::expected<Conversation, std::string>> open_side(const Inputs& in,
                                                                                     Conversation& main) {
  // Checked before the request, so that the server isn't asked for a thread that nothing here
  // could attach to.
  if (!in.open_thread) co_return std::unexpected(std::string(kNoSideOpener));
  auto ready_op = main.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return std::unexpected(ready.error().message);
  dovek_protocol::v1::Request req;
  req.set_thread_side_open_request().thread_id = ready->thread_id;
  auto reply_op = ready->client.request(std::move(req));
  auto reply = co_await std::move(reply_op);
  if (!reply) co_return std::unexpected(ss::ServerTurnError::from_client(reply.error()).message);
  const auto* info = reply->thread_info();
  if (!info) co_return std::unexpected(std::string(kSideNotOpened));
  App::Init init{.history = {},
                 .history_path = main.app->input_area().history_path(),
                 .workspace_root = main.app->status().workspace_root(),
                 .earlier_messages = {},
                 .skills = main.app->input_area().skill_list(),
                 .animate = main.app->live_turn().working_indicator().animate(),
                 .side_conversation = true,
                 .plan_mode = main.app->status().plan_mode()};
  // Passing the main conversation's deadline on makes the hint end at the same moment in both,
  // instead of starting its time again for the side.
  auto side = start(in, in.open_thread(*info), std::nullopt, std::move(init), main.app->hints().stage_deadline());
  side.app->switching().link_main(main.session);
  auto side_ready_op = side.session->wait_ready();
  auto side_ready = co_await std::move(side_ready_op);
  // The server has already opened the side thread by now, so it is asked to close it again. If
  // that fails as well, both errors go into one message.
  if (!side_ready) {
    std::string text = "Could not attach side conversation: " + side_ready.error().message;
    auto cleanup = discard(main.session);
    if (auto d = co_await std::move(cleanup); !d) text += "; cleanup failed: " + d.error();
    co_return std::unexpected(std::move(text));
  }
  // A side thread that reported no settings of its own goes by the main conversation's until it
  // does; settings it did report are already on their way to the side App.
  if (!side.session->settings().latest())
    if (const auto& settings = main.app->status().settings()) side.app->heard_session_settings(*settings);
  co_return std::move(side);
}

// How long the footer points at the agents stage after the start.
constexpr std::chrono::seconds kStageHint{5};

// Wraps an error text as the outcome of a loop that ended in failure.
ss::LoopOutcome failed(std::string text) { return ss::Finished{std::unexpected(Error{std::move(text)})}; }

// Who hears that the terminal changed size (the Apps shown, so that an idle view draws anew) and
// that the process was interrupted (their turns). The signal watchers are tasks of the loop that
// changes the lists.
struct ResizeListeners {
  // Entry 0 of both lists belongs to the main conversation and entry 1, while there is one, to the
  // side. Closing the side relies on this order when it erases from the second entry on.
  std::vector<event::AppEventSender> senders;
  std::vector<dovek_client::cancel::Cancellation> cancels;
  dovek_chat::session::LoopOwner owner;
};

// An interrupt signal stops the running turns instead of the program, which would leave the
// terminal in raw mode.
// Not coroutines themselves: a lambda made inside a co_await expression is destroyed twice by
// this compiler.
dovek_async::Async<void> watch_interrupts(std::shared_ptr<ResizeListeners> listeners) {
  // The closure owns a share of the lists, so they outlive run_loop's own pointer if the watcher
  // is still around. The tokens are copies that share state with each conversation's `ctx.cancel`,
  // which is how a cancel here reaches its turns.
  return dovek_async::on_each_signal(SIGINT, [listeners = std::move(listeners)] {
    listeners->owner.check("an interrupt was handled off the session loop");
    for (const auto& c : listeners->cancels) c.cancel();
  });
}

dovek_async::Async<void> watch_resizes(std::shared_ptr<ResizeListeners> listeners) {
  return dovek_async::on_each_signal(SIGWINCH, [listeners = std::move(listeners)] {
    listeners->owner.check("a resize was handled off the session loop");
    for (const auto& s : listeners->senders) (void)s.send(event::Wake{});
  });
}

// Back from a stop (Ctrl-Z in the shell, then `fg`), the terminal's modes are on again and the
// Apps shown draw their viewport anew.
dovek_async::Async<void> watch_continues(std::shared_ptr<ResizeListeners> listeners) {
  return dovek_async::on_each_signal(SIGCONT, [listeners = std::move(listeners)] {
    listeners->owner.check("a continue was handled off the session loop");
    for (const auto& s : listeners->senders) (void)s.send(event::Wake{});
  });
}

}  // namespace

// Renders the past from whichever source the replay holds; no replay gives an empty transcript.
// The fork line is added last, so the line positions of the rendered anchors and replacements stay
// right.
dovek_chat::session::replay::ReplayTranscript replay_transcript(const std::optional<Replay>& replay) {
  if (!replay) return {};
  dovek_chat::session::replay::ReplayTranscript out;
  if (const auto* saved = std::get_if<SavedRecords>(&replay->source)) {
    out = dovek_chat::session::replay::render_session_transcript(saved->session_id, replay->images, replay->cwd,
                                                                 saved->items, saved->ids, saved->spool_root);
  } else {
    out = dovek_chat::session::replay::server::render_server_transcript(replay->images, replay->cwd,
                                                                        std::get<ServerHistory>(replay->source).items);
  }
  if (replay->forked_from)
    out.lines.push_back(
        Line::raw("Forked from " + replay->forked_from->first + " \u00b7 session " + replay->forked_from->second));
  return out;
}

FirstLines first_lines(const std::optional<std::vector<Line>>& banner,
                       dovek_chat::session::replay::ReplayTranscript transcript) {
  FirstLines out;
  size_t shift = 0;
  if (banner) {
    out.kind = dovek_tui::commit::BlockKind::Banner;
    out.lines = *banner;
    // The banner block starts with an empty line of its own, and one more parts the banner
    // from the transcript.
    shift = banner->empty() ? 1 : banner->size() + 2;
    if (!banner->empty() && !transcript.lines.empty()) out.lines.emplace_back();
  }
  out.lines.insert(out.lines.end(), std::make_move_iterator(transcript.lines.begin()),
                   std::make_move_iterator(transcript.lines.end()));
  // Adds without wrapping round. With a shift of 7, position 3 becomes 10, while a position within
  // 7 of SIZE_MAX, or SIZE_MAX itself, becomes SIZE_MAX instead of a small number near the top.
  auto moved = [shift](size_t at) { return at > SIZE_MAX - shift ? SIZE_MAX : at + shift; };
  for (auto e : transcript.pager_replacements.entries()) {
    e.start = moved(e.start);
    e.end = moved(e.end);
    out.replacements.push(std::move(e));
  }
  for (auto& a : transcript.anchors)
    out.earlier_messages.push_back(
        dialogs::EarlierMessage{std::move(a.text), std::move(a.id), moved(a.start), moved(a.end)});
  return out;
}

// Takes `in` by value because the coroutine uses it across its waits and moves parts out of it as
// it goes. `in.terminal` must not be null and must outlive the run.
dovek_async::Async<ss::LoopOutcome> run_loop(Inputs in) {
  Terminal& terminal = *in.terminal;
  App::Init init{.history = dovek_tui::history_file::load(in.history_path),
                 .history_path = in.history_path,
                 .workspace_root = in.cwd,
                 .earlier_messages = {},
                 .skills = {},
                 .animate = in.animate,
                 .side_conversation = false,
                 .plan_mode = in.plan_mode};
  // One deadline for the whole run when the program keeps one across its sessions.
  Conversation main = start(in, std::move(in.opening), std::move(in.reopener), std::move(init),
                            in.stage_hint_deadline.value_or(std::chrono::steady_clock::now() + kStageHint),
                            /*main=*/true);
  // Puts back what was typed here before an earlier switch away, which the leaving branch below
  // stored with `drafts->leave`.
  if (in.drafts)
    if (auto draft = in.drafts->take_selected()) main.app->restore_draft(std::move(*draft));
  std::optional<Conversation> side;
  bool showing_side = false;
  composer::terminal_input::TerminalInput input(in.executor, STDIN_FILENO);
  // What the terminal read before this reader existed goes in front, so keys typed during the
  // start are handled in the order they came.
  input.push_front(terminal.take_early_input());
  auto listeners = std::make_shared<ResizeListeners>();
  listeners->senders.push_back(main.app->events_tx);
  listeners->cancels.push_back(main.ctx.cancel);
  auto resizes = dovek_async::spawn(in.executor, watch_resizes(listeners));
  auto interrupts = dovek_async::spawn(in.executor, watch_interrupts(listeners));
  auto continues = dovek_async::spawn(in.executor, watch_continues(listeners));
  // Declared after both conversations, so it is destroyed before them on each way out below.
  // Clearing the lists as well as aborting the tasks means that a signal handled late finds no App
  // to wake and no turn to cancel.
  struct StopWatchers {
    dovek_async::TaskHandle<void>& resizes;
    dovek_async::TaskHandle<void>& interrupts;
    dovek_async::TaskHandle<void>& continues;
    std::shared_ptr<ResizeListeners> listeners;
    ~StopWatchers() {
      resizes.abort();
      interrupts.abort();
      continues.abort();
      listeners->senders.clear();
      listeners->cancels.clear();
    }
  } stop_watchers{resizes, interrupts, continues, listeners};

  // Gives the session up to kOpenWait to open before the replay is fetched. The result in `ready`
  // isn't looked at: a failed open or a timeout doesn't stop the first screen from being shown.
  if (in.replay_after_open) {
    std::optional<std::expected<ss::Ready, ss::ServerTurnError>> ready;
    auto race =
        dovek_async::first_of(dovek_async::into(main.session->wait_ready(), ready), dovek_async::sleep_for(kOpenWait));
    co_await std::move(race);
    // Asked even after the wait ran out, so that a late open keeps nothing for this screen.
    if (auto after = in.replay_after_open()) in.replay = std::move(*after);
  }
  std::optional<std::vector<Line>> banner_lines;
  if (in.banner) {
    auto size = terminal.size();
    if (!size) co_return failed(size.error().message());
    // The lines are rendered before the banner is moved into the screen on the next line.
    banner_lines = dovek_tui::startup_banner::render_lines_startup(*in.banner, size->width);
    main.app->screen().set_banner(std::move(*in.banner));
    // Its instruction files are found after the first screen and shown below it then.
    if (!main.app->screen().banner()->context) main.app->screen().banner()->context_pending = true;
  }
  auto first = first_lines(banner_lines, replay_transcript(in.replay));
  // Notices go after the transcript, so the positions worked out by first_lines still hold.
  for (const auto& n : in.notices) {
    auto lines = dovek_tui::markdown::render_markdown_lines(n);
    first.lines.insert(first.lines.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  main.app->conversation().set_pager_replacements(std::move(first.replacements));
  main.app->conversation().set_earlier_messages(std::move(first.earlier_messages));
  if (auto r = main.app->commit(first.kind, std::move(first.lines), terminal); !r)
    co_return failed(r.error().message());
  // Called once, after the first block is on the screen. The exchange empties the member, so
  // whatever the callback captured is released right after the call.
  if (in.first_frame) std::exchange(in.first_frame, {})(main.app->events_tx);

  // Each return from the loop below passes through here. The hook gets the session id before
  // either session is told that it has ended.
  auto leave = [&](ss::LoopOutcome outcome) {
    if (in.left_session) in.left_session(main.session->session_id());
    main.session->ended("");
    if (side) side->session->ended("");
    return outcome;
  };

  while (true) {
    side::side_host::stop_hidden_voice(main.app->voice(), side ? &*side->app : nullptr, showing_side);
    // `showing_side` may be true only while `side` holds a conversation. The cases below keep to
    // this by setting the flag after opening and clearing it after closing.
    if (showing_side && !side) co_return leave(failed(std::string(kSideUnavailable)));
    // Good for this pass only: closing the side destroys what `shown` and `ctx` refer to, so
    // neither may be used after that.
    Conversation& shown = showing_side ? *side : main;
    main_loop::idle_dispatch::Context ctx{
        .parts = shown.app->turn_parts(), .terminal = terminal, .input = input, .session = shown.ctx};
    auto exit_op = main_loop::server_dispatch::run(ctx);
    auto exit = co_await std::move(exit_op);
    if (auto* f = std::get_if<main_loop::server_dispatch::exit::Failed>(&exit)) {
      {
        // The result is dropped, because the failure already in hand is the one to return.
        auto op = discard(main.session);
        (void)co_await std::move(op);
      }
      co_return leave(failed(f->error));
    }
    if (auto* l = std::get_if<main_loop::server_dispatch::exit::Leave>(&exit)) {
      if (!showing_side) {
        // Leaving the main conversation closes an open side first. If the server doesn't accept
        // that, the loop ends with the error instead of the quit or switch that was asked for.
        if (side) {
          auto op = discard(main.session);
          if (auto d = co_await std::move(op); !d) co_return leave(failed(d.error()));
        }
        // What was typed here waits for the chat's return to this session.
        const auto target = l->opened ? std::optional(l->opened->session_id) : l->open_session;
        // Going from "s1" to "s2" stores the draft under that pair. A quit has no target, and a
        // return to "s1" itself has an equal one, so neither stores anything. This must come
        // before `l->opened` and `l->open_session` are moved out below.
        if (auto id = main.session->session_id(); id && target && *id != *target && in.drafts)
          in.drafts->leave(*id, *target, main.app->take_draft());
        if (l->opened) co_return leave(ss::Swap{.opened = std::move(l->opened), .note = {}});
        // The next pass opens the session by its id.
        if (l->open_session)
          co_return leave(ss::Swap{.opened = ss::OpenedSession{.session_id = std::move(*l->open_session),
                                                               .thread_id = {},
                                                               .cwd = {},
                                                               .settings = nullptr,
                                                               .ids = {}},
                                   .note = {}});
        co_return leave(ss::Quit{});
      }
      // Leaving while the side is shown closes the side and goes back to the main conversation.
      // The assignment destroys the Leave that `l` points to, so `l` can't be read from here on.
      exit = main_loop::server_dispatch::exit::Side{side::SideRequest{side::SideRequest::Kind::Close, std::nullopt}};
    }
    // `exit` surely holds a Side here: a Failed has returned, and a Leave has either returned or
    // been replaced just above.
    auto request = std::get<main_loop::server_dispatch::exit::Side>(std::move(exit)).request;
    switch (request.kind) {
      case side::SideRequest::Kind::Open: {
        // An open side is reused, and a new question simply joins its queue. When opening fails,
        // the main conversation stays shown with the notice, and the question is handed back to
        // its App.
        if (!side) {
          auto opened_op = open_side(in, main);
          auto opened = co_await std::move(opened_op);
          if (!opened) {
            main.app->notice(opened.error(), /*error=*/true);
            main.app->restore_side_question(request.question);
            break;
          }
          side = std::move(*opened);
          main.app->switching().set_side_exists(true);
          listeners->owner.check("the side conversation opened off the session loop");
          listeners->senders.push_back(side->app->events_tx);
          listeners->cancels.push_back(side->ctx.cancel);
        }
        // Queued rather than sent here: server_dispatch::run takes it from the queue on a coming
        // pass, once no dialog is open and the queue isn't paused. Without a question the side is
        // just shown.
        if (request.question && !request.question->empty())
          side->app->input_area().queue().push_back(
              composer::queue::queued::Prompt{dovek_tui::composer::Submission{*request.question, {}}});
        showing_side = true;
        if (auto r = side->app->restore_view(terminal); !r) co_return leave(failed(r.error().message()));
        break;
      }
      case side::SideRequest::Kind::Switch:
        if (!side) {
          main.app->notice("No side conversation is open; use /btw to start one");
          break;
        }
        showing_side = !showing_side;
        if (auto r = (showing_side ? *side->app : *main.app).restore_view(terminal); !r)
          co_return leave(failed(r.error().message()));
        break;
      case side::SideRequest::Kind::Close: {
        if (!side) {
          showing_side = false;
          break;
        }
        auto d_op = discard(main.session);
        auto d = co_await std::move(d_op);
        // A refusal leaves the side open and the view as it was, so closing can be tried again.
        if (!d) {
          side->app->notice("Could not close side conversation: " + d.error(), /*error=*/true);
          break;
        }
        side->session->ended("");
        listeners->owner.check("the side conversation closed off the session loop");
        // The side's entries go before its App is destroyed, so that a resize can't send to an App
        // that is gone. Erasing from `begin() + 1` needs the main entry in place, and it stays
        // there until the watchers are stopped.
        listeners->senders.erase(listeners->senders.begin() + 1, listeners->senders.end());
        listeners->cancels.erase(listeners->cancels.begin() + 1, listeners->cancels.end());
        side.reset();
        main.app->switching().set_side_exists(false);
        showing_side = false;
        if (auto r = main.app->restore_view(terminal); !r) co_return leave(failed(r.error().message()));
        break;
      }
    }
  }
}

}  // namespace dovek_chat::app::main_loop::session_loop
