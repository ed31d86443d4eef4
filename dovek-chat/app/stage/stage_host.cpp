/*
 * Runs the full-screen stage that lists sessions and lets the user open one. A loop draws, then
 * waits for terminal input, an application event or a shared wake-up raised by background tasks.
 * Those tasks fetch the catalog or open a session, and each leaves its result in an object shared
 * with the loop before raising the wake-up. The loop ends with a Closed value, which says whether
 * a session was opened or a sign-in dialog is wanted. The outer function acts on that value only
 * after it has left the alternate screen.
 */
#include "dovek-chat/app/stage/stage_host.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/drawing/screen.h"
#include "dovek-chat/app/hosting/host_signal.h"
#include "dovek-chat/app/stage/grouping.h"
#include "dovek-chat/session/sessions.h"
#include "env/environment.h"

namespace dovek_chat::app::stage {

namespace catalog = dovek_chat::session::catalog;
using dovek_async::Async;

std::vector<catalog::Source> pass_sources(std::vector<catalog::Source> discovered,
                                          std::optional<catalog::Source> current) {
  if (!current) return discovered;
  // The session's own connection replaces a discovered source with the same reach, so that source
  // is not listed twice. Discovered A and B with current A give B, then the current A.
  std::erase_if(discovered, [&](const catalog::Source& s) { return s.reach == current->reach; });
  discovered.push_back(std::move(*current));
  return discovered;
}

// Decides what an application event does to the stage. The checks name the exceptions; any other
// event is handled while the stage stays open.
EventRoute route_event(const event::AppEvent& event) {
  // The request is not handled here: it travels back in Closed, so the dialog can run once the
  // stage has left the screen.
  if (std::holds_alternative<sign_in::AccountDialogRequest>(event)) return EventRoute::KeepAndClose;
  if (std::holds_alternative<event::ForeignTurnStarted>(event) ||
      std::holds_alternative<sign_in::AccountChanged>(event))
    return EventRoute::HandleThenClose;
  // The stage draws every pass anyway, and the transcript is written again when it closes.
  if (std::holds_alternative<event::Wake>(event) || std::holds_alternative<event::TranscriptRepaint>(event))
    return EventRoute::Drop;
  return EventRoute::Handle;
}

namespace {

using hosting::host_signal::Signal;

// One catalog pass, run beside the loop.
struct Pass {
  // Empty until the pass has finished. Every pass has its own object, so one that was replaced
  // cannot overwrite the result of its successor.
  std::optional<dovek_tui::stage::CatalogResult> result;
  std::shared_ptr<Signal> wake;
};
// The session being opened, likewise.
struct Opening {
  dovek_tui::stage::SessionRef ref;
  // Empty while the open is under way, then either success or the error text to show.
  std::optional<std::expected<void, std::string>> result;
  std::shared_ptr<Signal> wake;
};

// The session's own server opens the saved session and keeps it as the pending switch.
OpenSession saved_opener(std::shared_ptr<dovek_chat::session::ServerSession> session) {
  if (!session) return nullptr;
  // This lambda is a coroutine, so the captured session lives in the closure and not in the
  // coroutine's frame. The closure must outlive the await; run_open sees to that by holding it as
  // its own parameter.
  return [session](dovek_tui::stage::SessionRef ref) -> Async<std::expected<void, std::string>> {
    auto op = dovek_chat::session::sessions::open_saved(*session, std::move(ref.session_id));
    auto opened = co_await std::move(op);
    if (!opened) co_return std::unexpected(std::move(opened.error().message));
    co_return std::expected<void, std::string>{};
  };
}

Async<void> run_open(std::shared_ptr<Opening> opening, OpenSession open, std::chrono::steady_clock::duration limit) {
  std::optional<std::expected<void, std::string>> opened;
  // Index 0 is the open and index 1 the time limit, so any other winner than 0 is reported as a
  // timeout.
  auto race = dovek_async::first_of(dovek_async::into(open(opening->ref), opened), dovek_async::sleep_for(limit));
  if (co_await std::move(race) == 0 && opened) opening->result = std::move(*opened);
  else opening->result = std::unexpected(std::string(kOpenTimedOut));
  // Raised last, because the loop looks for the result only after it has taken this mark.
  opening->wake->raise();
}

std::optional<catalog::Source> current_source(const dovek_chat::session::ServerSession& session) {
  return session.ready().with([](const dovek_chat::session::Readiness& r) -> std::optional<catalog::Source> {
    if (const auto* ready = std::get_if<dovek_chat::session::Ready>(&r))
      return catalog::Source{ready->reach, ready->client};
    return std::nullopt;
  });
}

// Needs both the id and the reach. Until the session has both, nothing counts as the current
// session.
std::optional<dovek_tui::stage::SessionRef> current_ref(const dovek_chat::session::ServerSession& session) {
  auto id = session.session_id();
  auto reach = session.reach();
  if (!id || !reach) return std::nullopt;
  return dovek_tui::stage::SessionRef{std::move(*id), std::move(*reach)};
}

// The parameters are taken by value because the task runs on after the lambda that spawned it has
// returned.
Async<void> run_pass(std::shared_ptr<Pass> pass, std::shared_ptr<dovek_chat::session::ServerSession> session,
                     catalog::Discover discover, std::vector<dovek_tui::stage::PageRequest> requests,
                     std::chrono::steady_clock::duration delay) {
  if (delay.count() > 0) {
    auto op = dovek_async::sleep_for(delay);
    co_await std::move(op);
  }
  std::vector<catalog::Source> discovered;
  if (discover) {
    auto op = discover();
    discovered = co_await std::move(op);
  }
  // The session's state is read after the delay and the discovery, so a session that became ready
  // in the meantime is included.
  auto sources = pass_sources(std::move(discovered), session ? current_source(*session) : std::nullopt);
  auto ex = co_await dovek_async::current_executor();
  std::vector<dovek_async::TaskHandle<catalog::Snapshot>> fetches;
  fetches.reserve(sources.size());
  // All fetches are spawned before the first is joined, so they overlap. Joining them in order
  // keeps the results in the order of the sources, whichever finishes first.
  for (auto& s : sources) fetches.push_back(dovek_async::spawn(ex, catalog::snapshot(std::move(s), requests)));
  dovek_tui::stage::CatalogResult result;
  for (auto& f : fetches) {
    auto op = f.join();
    auto snap = co_await std::move(op);
    result.sources.push_back(catalog::catalog_source(snap));
  }
  pass->result = std::move(result);
  pass->wake->raise();
}

IoResult draw(dovek_tui::stage::Stage& st, Terminal& terminal, drawing::full_screen::FullScreen& screen,
              const std::optional<dovek_tui::stage::SessionRef>& current) {
  auto area = screen.fit();
  if (!area) return std::unexpected(area.error());
  // A terminal with no room is not an error; the frame is skipped.
  if (area->empty()) return {};
  auto& buffer = terminal.current_buffer();
  if (buffer.area() != *area) buffer.resize(*area);
  st.render(*area, buffer, current);
  if (auto r = dovek_tui::custom_terminal::terminal::flush_buffer_diff(terminal); !r) return r;
  // This sequence hides the cursor, and it is sent with every frame.
  if (auto r = terminal.write_and_flush("\x1b[?25l"); !r) return r;
  // Swapped only after the flush, so that the next frame is compared with the one just written.
  terminal.swap_buffers();
  return {};
}

std::optional<std::string> home_dir() {
  auto env = dovek_env::Environment::capture_variable("HOME");
  // An empty HOME counts as unset.
  if (auto home = env.get("HOME"); home && !home->empty()) return std::string(*home);
  return std::nullopt;
}

}  // namespace

Async<std::expected<Closed, std::string>> stage_loop(InterfaceLoop& loop, const turn::LiveTurn& turn,
                                                     BackgroundWork& background, Terminal& terminal,
                                                     composer::terminal_input::TerminalInput& input,
                                                     hosting::session_context::SessionContext& ctx,
                                                     const Options& options, drawing::full_screen::FullScreen& screen) {
  // The callback holds a reference to background, which is sound because this coroutine awaits the
  // loop to its end.
  auto op = stage_loop(
      loop, turn, [&background](sign_in::AccountAuthSuccess success) { background.defer_sign_in(std::move(success)); },
      terminal, input, ctx, options, screen);
  co_return co_await std::move(op);
}

Async<std::expected<Closed, std::string>> stage_loop(InterfaceLoop& loop, const turn::LiveTurn& turn,
                                                     DeferSignIn defer_sign_in, Terminal& terminal,
                                                     composer::terminal_input::TerminalInput& input,
                                                     hosting::session_context::SessionContext& ctx,
                                                     const Options& options, drawing::full_screen::FullScreen& screen) {
  using Grouping = dovek_config::agents_stage_manager::AgentsStageManagerGroup;
  dovek_tui::stage::Stage st(home_dir());
  if (ctx.paths) {
    // A configuration that cannot be loaded ends the stage before anything is drawn. Without paths
    // the stage keeps its initial grouping, and later changes are not saved.
    auto config = dovek_config::Config::load(*ctx.paths);
    if (!config) co_return std::unexpected(config.error().to_string());
    st.set_group(static_cast<uint8_t>(config->agents_stage_manager_group));
  }
  auto ex = loop.executor();
  // The pass and the open wake the loop through one wake-up; each leaves its result to be seen.
  auto wake = std::make_shared<Signal>();
  std::shared_ptr<Pass> pass;
  std::optional<dovek_async::TaskHandle<void>> pass_task;
  std::shared_ptr<Opening> opening;
  std::optional<dovek_async::TaskHandle<void>> open_task;
  auto start_pass = [&](std::chrono::steady_clock::duration delay) {
    // At most one pass is wanted at a time, so an unfinished one is stopped before its object and
    // handle are replaced.
    if (pass_task && !pass_task->is_finished()) pass_task->abort();
    pass = std::make_shared<Pass>(Pass{.result = std::nullopt, .wake = wake});
    pass_task =
        dovek_async::spawn(ex, run_pass(pass, ctx.session, options.discover ? options.discover : ctx.stage_sources,
                                        st.page_requests(), delay));
  };
  // Stops both tasks on every way out of the loop. The guards are declared after the handles they
  // refer to, so they are destroyed first and the references still hold.
  struct AbortOnExit {
    std::optional<dovek_async::TaskHandle<void>>& t;
    ~AbortOnExit() {
      if (t && !t->is_finished()) t->abort();
    }
  } abort_pass{pass_task}, abort_open{open_task};
  // Must come before the loop, which reads pass without a null check.
  start_pass(std::chrono::seconds(0));

  while (true) {
    // Worked out anew for each frame, since the session may get its id or reach while the stage is
    // open.
    const auto current = ctx.session ? current_ref(*ctx.session) : std::nullopt;
    if (auto r = draw(st, terminal, screen, current); !r) co_return std::unexpected(r.error().message());
    // The outer optional says whether the terminal won the wait; the inner one is empty when the
    // input has ended.
    std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> term;
    std::optional<std::optional<event::AppEvent>> appev;
    {
      // The events' wait takes nothing: an event that comes as another wins stays queued.
      auto op = dovek_async::first_of(hosting::host_signal::raised(wake), dovek_async::into(input.next(), term),
                                      dovek_async::until_ready(loop.app_events().readiness()));
      // The index follows the argument order: 0 is the wake-up, 1 the terminal and 2 the
      // application events. Only 2 takes an event from the queue.
      if (co_await std::move(op) == 2) appev.emplace(loop.app_events().try_recv());
    }
    // The results are read once the mark is seen (taken under its lock).
    const bool woken = wake->take();
    // One mark may stand for both tasks, so both results are checked after a single take. A
    // wake-up left by a replaced pass finds no result here.
    if (woken && pass->result) {
      st.catalog_result(*pass->result, current);
      pass->result.reset();
      // The next pass is timed from the arrival of this result, so a slow pass never overlaps its
      // successor.
      start_pass(options.pass_delay);
    }
    if (woken && opening && opening->result) {
      // Moved out and cleared first, so that after a failure the stage accepts keys again.
      auto done = std::move(*opening);
      opening.reset();
      if (*done.result) co_return Closed{std::move(done.ref)};
      st.set_host_notice(done.result->error());
    }
    if (appev && *appev) {
      // Taken before the event is moved into a handler, because the route is needed again
      // afterwards.
      const auto route = route_event(**appev);
      if (route == EventRoute::KeepAndClose)
        co_return Closed{.open = std::nullopt, .sign_in = std::move(std::get<sign_in::AccountDialogRequest>(**appev))};
      // This event is routed as HandleThenClose too, but it leaves here and never reaches the
      // loop's handlers.
      if (auto* changed = std::get_if<sign_in::AccountChanged>(&**appev)) {
        // Applied by the idle loop, after the stage and any turn.
        defer_sign_in(std::move(changed->success));
        co_return Closed{};
      }
      if (route != EventRoute::Drop) {
        auto r = options.during_turn ? loop.handle_turn_app_event(std::move(**appev), terminal)
                                     : loop.handle_idle_app_event(std::move(**appev), terminal);
        if (!r) co_return std::unexpected(r.error().message());
      }
      if (route == EventRoute::HandleThenClose) co_return Closed{};
    }
    // The wake-up or an application event won the wait, so there is only the new frame to draw.
    if (!term) continue;
    if (!*term) co_return Closed{};
    const auto* key = std::get_if<dovek_tui::custom_terminal::input::Key>(&**term);
    // While a session opens, keys wait for it.
    if (!key || opening) continue;
    const uint8_t group = st.group();
    auto action = st.key(*key);
    // Comparing the group before and after the key shows whether the key changed it. The notice is
    // the save's error, or none when it worked.
    if (st.group() != group && ctx.paths)
      st.set_host_notice(save_grouping(*ctx.paths, static_cast<Grouping::Value>(st.group())));
    switch (action.kind) {
      case dovek_tui::stage::StageAction::Kind::None:
        break;
      case dovek_tui::stage::StageAction::Kind::Close:
        co_return Closed{};
      case dovek_tui::stage::StageAction::Kind::MoreHistory:
        // The next pass fetches the page after the one each source with more history has.
        for (auto& s : st.sources())
          if (s.has_more) {
            // The marks are set before start_pass, which reads the stage's page requests as it
            // spawns the pass.
            s.loading = true;
            s.message.reset();
          }
        start_pass(std::chrono::seconds(0));
        break;
      case dovek_tui::stage::StageAction::Kind::Open: {
        if (!action.open) break;
        // Choosing the session that is already current just closes the stage. The source must
        // match as well as the id.
        if (current && current->session_id == action.open->session_id && current->source == action.open->source)
          co_return Closed{};
        const bool turn_over = options.turn_ended && options.turn_ended();
        // During a turn that has not ended, a session with no turn running means the prompt has
        // not started its turn yet. Once the turn runs, or outside a turn, this check lets the
        // open go on.
        if (options.during_turn && !turn_over && ctx.session && !ctx.session->turn_running()) {
          st.set_host_notice(std::string(kStillSending));
          break;
        }
        if (turn.steering()) {
          st.set_host_notice(std::string(kQueuedSettling));
          break;
        }
        // An opener given in the options comes first. With neither that nor a session, the result
        // is null and only a notice is shown.
        auto open = options.open ? options.open : saved_opener(ctx.session);
        if (!open) {
          st.set_host_notice(std::string(dovek_chat::session::sessions::kCannotOpen));
          break;
        }
        // The reference is copied, since action ends with this iteration while the task goes on.
        opening = std::make_shared<Opening>(Opening{.ref = *action.open, .result = std::nullopt, .wake = wake});
        open_task = dovek_async::spawn(ex, run_open(opening, std::move(open), options.open_timeout));
        st.set_host_notice(std::string(kOpening));
        break;
      }
    }
  }
}

// Wraps the loop in the alternate screen and then deals with what it returned. Errors from the
// loop are returned only after the screen has been left.
Async<std::expected<void, std::string>> run(turn::TurnHost& host, Terminal& terminal,
                                            composer::terminal_input::TerminalInput& input,
                                            hosting::session_context::SessionContext& ctx, Options options) {
  const account::account_auth_host::Parts parts{host.out(), host.loop(), host.around().state().live};
  auto& around = host.around();
  auto defer_sign_in = [&around](sign_in::AccountAuthSuccess success) {
    (void)around.send(ui::ev::SignInDeferred{std::move(success)});
  };
  const auto& conversation = around.state().conversation;
  std::expected<Closed, std::string> closed;
  // Remembered so that lines committed while the stage was up can be noticed later.
  const size_t committed = conversation.transcript().lines.size();
  {
    auto screen = drawing::full_screen::FullScreen::enter(terminal, STDOUT_FILENO);
    if (!screen) co_return std::unexpected(screen.error().message());
    // Lines the App commits meanwhile wait in its transcript, off the alternate screen.
    (void)around.send(ui::ev::AltScreen{true});
    auto op = stage_loop(parts.loop, parts.live_turn, defer_sign_in, terminal, input, ctx, options, *screen);
    closed = co_await std::move(op);
    (void)around.send(ui::ev::AltScreen{false});
    // Reached whether the loop succeeded or failed, so the error check has to stay below it.
    screen->leave();
  }
  if (!closed) co_return std::unexpected(closed.error());
  // The idle loop switches to an opened session; a turn ends for it first.
  if (closed->open) {
    // During a turn the leave request names the opened session; when idle, nothing is sent.
    if (options.during_turn) (void)around.send(ui::ev::LeaveRequested{side::LeaveRequest{closed->open->session_id}});
  } else if (conversation.transcript().lines.size() != committed) {
    // Repaints only if the line count changed: 120 lines before and 123 after cause a repaint, 120
    // and 120 do not.
    if (auto r = drawing::repaint_transcript(conversation.transcript().lines, terminal); !r)
      co_return std::unexpected(r.error().message());
  }
  // Runs after the screen has been left and the transcript repainted, so the dialog is not drawn
  // on the stage's screen.
  if (closed->sign_in) {
    auto op = account::account_auth_host::route_wait_event(parts, terminal, input, ctx, std::move(*closed->sign_in));
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_chat::app::stage
