/*
 * Runs the interactive chat from the terminal check to the exit code. run_interactive builds the
 * token refresher and the terminal session, then blocks on run_chat, which settles which session
 * to resume, passes the sign-in gate and gives the terminal to the resume loop. That loop calls
 * back into session_pass, whose openings all go through open_on_daemon. Shared carries the
 * options, refresher and executors between these coroutines, while ownership of the terminal moves
 * along the path.
 */
#include "dovek-cli/cmd/chat/interactive.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-cli/cmd/app_server/daemon_paths.h"
#include "dovek-cli/cmd/app_server/daemon_start.h"
#include "dovek-cli/cmd/chat/daemon_link.h"
#include "dovek-cli/cmd/chat/first_screen.h"
#include "dovek-cli/startup_timing.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tui/alt_screen.h"
#include "dovek-tui/app/session_loop.h"
#include "dovek-tui/app/terminal_input.h"
#include "dovek-tui/resume_picker.h"
#include "dovek-tui/resume_picker_sessions.h"
#include "dovek-tui/server_session/results.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/working_indicator.h"
#include "env/environment.h"
#include "session-store/index.h"
#include "session-store/reader.h"

namespace velmora::cmd::chat {

namespace {

namespace ss = dovek_tui::server_session;
namespace v1 = dovek_protocol::v1;
using Clock = std::chrono::steady_clock;

void record(const ChatOptions& o, std::string_view phase, Clock::time_point mark) {
  startup_timing::record_phase(o.started_at, phase, Clock::now() - mark);
}

// The daemon's thread of a session: started afresh, or resumed by its id.
[[nodiscard]] dovek_async::Async<std::expected<ss::recover::Opened, std::string>> open_on_daemon(
    std::shared_ptr<daemon_link::DaemonLink> link, v1::Request request, bool after_loss) {
  // Reopening after a lost connection first goes through the link's back-off. A value from it is a
  // failure and ends the attempt before a connection is requested.
  if (after_loss) {
    auto failure_op = link->back_off_after_loss();
    auto failure = co_await std::move(failure_op);
    if (failure) co_return std::unexpected(failure->text());
  }
  auto connection_op = link->ensure_current_quietly();
  auto connection = co_await std::move(connection_op);
  if (!connection) co_return std::unexpected(connection.error().text());
  auto reply_op = connection->client.request(std::move(request));
  auto reply = co_await std::move(reply_op);
  if (!reply) co_return std::unexpected(ss::ServerTurnError::from_client(reply.error()).message);
  // A successful reply that holds no thread info counts as a failed opening.
  const auto* info = reply->thread_info();
  if (!info) co_return std::unexpected(std::string(ss::recover::kCouldNotOpen));
  // The info is copied because it points into the reply, which dies with this coroutine; the
  // client and its notifications move to the receiver.
  co_return ss::recover::Opened{.info = *info,
                                .client = std::move(connection->client),
                                .notifications = std::move(connection->notifications),
                                .buffered = {}};
}

// Callers differ in what they fill in: a pass's first resume sends neither optional, the reopener
// sends a backend and the viewer token it was given, and open_thread sends just the thread's
// token.
v1::Request daemon_resume_request(std::string session_id, std::optional<std::string> viewer,
                                  std::optional<int32_t> backend) {
  v1::Request req;
  auto& r = req.set_thread_resume_request();
  r.session_id = std::move(session_id);
  r.viewer_token = std::move(viewer);
  r.backend = backend;
  return req;
}

// The id of the saved session a prefix names.
[[nodiscard]] std::expected<std::string, CliError> resumed_session_id(const dovek_config::paths::Paths& paths,
                                                                      const std::string& prefix) {
  auto file = dovek_session_store::index::resolve_prefix(paths, prefix);
  if (!file) return std::unexpected(CliError(file.error().message()));
  auto header = dovek_session_store::reader::read_header(*file);
  if (!header) return std::unexpected(CliError(header.error().message()));
  // The id comes from the file's header, so the daemon is sent the recorded id and not the prefix
  // that was typed.
  return header->meta.id;
}

// The full-screen picker of saved sessions: the chosen session's id, none when it was cancelled or
// the terminal's input ended.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, CliError>> pick_session(
    dovek_tui::terminal::TuiSession& tui, const dovek_config::paths::Paths& paths, dovek_async::Executor ex,
    dovek_async::Executor blocking) {
  using Result = std::expected<std::optional<std::string>, CliError>;
  namespace ct = dovek_tui::custom_terminal;
  // Listing runs on the blocking executor to keep file access off the interface's one. The lambda
  // may borrow paths because this coroutine awaits it.
  auto list_op =
      dovek_async::run_blocking(blocking, [&] { return dovek_session_store::index::list(paths, std::nullopt); });
  auto listed = co_await std::move(list_op);
  if (!listed) co_return Result(std::unexpected(CliError(listed.error().message())));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) co_return Result(std::unexpected(CliError(ec.message())));
  auto picker = dovek_tui::resume_picker::PickerState::open(
      dovek_tui::resume_picker::entries_from_summaries(std::move(*listed)), cwd);
  auto& term = tui.terminal();
  // Taken before the picker resizes anything, so the viewport can be put back afterwards.
  const ct::buffer::Rect saved = term.viewport_area();
  auto guard = dovek_tui::alt_screen::AltScreenGuard::enter(STDOUT_FILENO);
  if (!guard) co_return Result(std::unexpected(CliError(guard.error().message())));
  dovek_tui::app::terminal_input::TerminalInput input(ex, STDIN_FILENO);
  // Input the terminal had already taken in goes ahead of new input, so keys typed early still
  // reach the picker.
  input.push_front(term.take_early_input());
  Result result{std::nullopt};
  // Each round measures, draws and then waits for one event. Events other than keys just start
  // another round, which is how a changed size gets noticed. Failures break out instead of
  // returning, so the restoring steps below still run.
  while (true) {
    auto size = term.size();
    if (!size) {
      result = std::unexpected(CliError(size.error().message()));
      break;
    }
    const ct::buffer::Rect full{.x = 0, .y = 0, .width = size->width, .height = size->height};
    // If the terminal grows from 80x24 to 100x30, the areas differ, so both buffers and the
    // viewport take the new size together and the screen is cleared. The buffers must match
    // because drawing compares one with the other.
    if (term.viewport_area() != full) {
      term.current_buffer().resize(full);
      term.previous_buffer().resize(full);
      term.set_viewport_area(full);
      term.set_history_rows_visible(0);
      if (!full.empty())
        if (auto r = ct::terminal::clear_viewport(term, 0, 0); !r) {
          result = std::unexpected(CliError(r.error().message()));
          break;
        }
    }
    if (auto again = term.size()) term.set_last_screen_size(*again);
    picker.render(full, term.current_buffer());
    auto drawn = ct::terminal::flush_buffer_diff(term);
    if (drawn) drawn = term.hide_cursor();
    if (!drawn) {
      result = std::unexpected(CliError(drawn.error().message()));
      break;
    }
    // What was just drawn becomes the previous buffer, the base for the next round's diff.
    term.swap_buffers();
    auto next = input.next();
    auto ev = co_await std::move(next);
    if (!ev) break;  // the end of input cancels
    const auto* key = std::get_if<ct::input::Key>(&*ev);
    if (!key) continue;
    auto outcome = picker.handle_key(*key);
    if (std::holds_alternative<dovek_tui::resume_picker::Exit>(outcome)) break;
    if (auto* r = std::get_if<dovek_tui::resume_picker::Resume>(&outcome)) {
      result = std::optional<std::string>(r->id);
      break;
    }
  }
  { auto leaving = std::move(*guard); }
  // The guard's destruction just above has left the alternate screen, so the saved viewport now
  // applies to the normal one.
  term.current_buffer().resize(saved);
  term.previous_buffer().resize(saved);
  term.set_viewport_area(saved);
  // History rows lie above the viewport, so at most saved.y can show: a count of 8 with saved.y at
  // 5 becomes 5, and the loop's 0 stays 0.
  term.set_history_rows_visible(std::min(term.history_rows_visible(), saved.y));
  // The previous buffer no longer describes what is on screen, so the next draw must not diff
  // against it.
  term.invalidate_previous_buffer();
  co_return result;
}

// Held by shared_ptr and captured by the resume loop's callback, so it lasts as long as a pass can
// be started. Coroutines keep references into options, so it must not be replaced while they run.
struct Shared {
  ChatOptions options;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher;
  dovek_async::Executor executor;
  dovek_async::Executor blocking;
};

// One pass of the resume loop: one session shown by the interface.
dovek_async::Async<ss::LoopOutcome> session_pass(std::shared_ptr<Shared> shared, resume_loop::Pass& pass) {
  const auto& o = shared->options;
  if (pass.host->terminal_only)
    co_return ss::Finished{std::unexpected(dovek_tui::Error{pass.host->terminal_only->notice() +
                                                            " Sessions in this terminal only are not available yet."})};
  auto daemon = app_server::daemon::DaemonPaths::create(o.paths->root());
  // One link per pass, shared by the first opening and both callbacks below, whose captures keep
  // it alive.
  auto link = std::make_shared<daemon_link::DaemonLink>(daemon, o.plugin_organization,
                                                        app_server::daemon::Launch{.executable = {}, .env = *o.env});
  v1::Request first;
  if (pass.session) {
    first = daemon_resume_request(pass.session->session.session_id, std::nullopt, std::nullopt);
  } else {
    auto& start = first.set_thread_start_request();
    start.model = o.config->default_model;
    start.provider = o.config->default_model_provider;
    // The same condition sets in.plan_mode below, so daemon and interface agree. The plan option
    // gives 2 on the first pass without a session; a new session in a later pass gets 1.
    start.mode = o.plan && pass.first_without_session ? 2 : 1;
    start.cwd = pass.host->cwd.string();
    start.unattended = o.yolo;
  }
  dovek_tui::app::session_loop::Inputs in;
  in.terminal = &pass.terminal.terminal();
  in.executor = shared->executor;
  in.blocking = shared->blocking;
  in.opening = open_on_daemon(link, std::move(first), /*after_loss=*/false);
  in.reopener = [link](std::string session_id, int32_t backend,
                       std::optional<std::string> viewer) -> ss::recover::Opening {
    return open_on_daemon(link, daemon_resume_request(std::move(session_id), std::move(viewer), backend),
                          /*after_loss=*/true);
  };
  in.reach = ss::reach::Daemon{kVersion};
  in.open_thread = [link](v1::ThreadInfo info) -> ss::recover::Opening {
    return open_on_daemon(link, daemon_resume_request(info.session_id, info.viewer_token, std::nullopt),
                          /*after_loss=*/false);
  };
  in.history_path = o.paths->root() / "history.jsonl";
  in.cwd = pass.host->cwd;
  if (pass.first_without_session && !pass.notices.tip.empty()) in.notices.push_back(pass.notices.tip);
  in.animate = !dovek_tui::working_indicator::reduced_motion(*o.env);
  in.plan_mode = o.plan && pass.first_without_session;
  // Saved history is loaded before the interface starts, and a failure to load it ends the pass
  // with that error.
  if (pass.session) {
    auto replay = first_screen::saved_replay(*o.paths, pass.session->session.session_id, *o.env);
    if (!replay) co_return ss::Finished{std::unexpected(dovek_tui::Error{replay.error().display()})};
    in.replay = std::move(*replay);
  }
  {
    // Must follow the setting of in.plan_mode, which the banner facts take as input.
    auto facts_op = first_screen::banner_facts(*o.config, *o.paths, in.plan_mode, shared->blocking);
    in.banner = first_screen::banner(co_await std::move(facts_op));
  }
  // The callback holds its own copy of the pointer, not the pass, and writes the id under the lock
  // that goes with it.
  auto last = pass.last_session;
  in.left_session = [last](std::optional<std::string> id) {
    std::lock_guard lock(last->mu);
    last->id = std::move(id);
  };
  {
    auto op = dovek_tui::app::session_loop::run_loop(std::move(in));
    co_return co_await std::move(op);
  }
}

// The start's sign-in check: none when the chat may go on, else how the command ends.
dovek_async::Async<std::optional<std::expected<int, CliError>>> sign_in_gate(const Shared& shared,
                                                                             dovek_tui::terminal::TuiSession& session,
                                                                             std::optional<std::string> recorded) {
  std::optional<std::string> reason;
  if (auto current = dovek_auth::token::current_account_id(); !current) {
    reason = current.error().to_string();
  } else {
    // Reached when an account id is already known. The refreshed account must also equal the one
    // recorded at startup: recorded "a" and refreshed "b" gives a reason to sign in again.
    auto refreshed_op = shared.refresher->refresh_if_needed();
    auto refreshed = co_await std::move(refreshed_op);
    if (!refreshed) reason = refreshed.error().to_string();
    else if (refreshed->account_id() != recorded) reason = std::string(kNoStableIdentity);
  }
  if (!reason) co_return std::nullopt;
  if (!shared.options.sign_in_dialog) co_return std::unexpected(CliError(std::string(kNoSignInDialog)));
  auto outcome_op = shared.options.sign_in_dialog(*reason, session);
  auto outcome = co_await std::move(outcome_op);
  if (std::holds_alternative<resume_loop::SignedIn>(outcome)) {
    // The dialog has used this terminal session, so it is reset before the chat takes it over.
    if (auto r = session.reset_for_session_swap(); !r) co_return std::unexpected(CliError(r.error().message()));
    co_return std::nullopt;
  }
  if (std::holds_alternative<resume_loop::DialogClosed>(outcome)) co_return 0;
  // Whatever is neither signed in nor closed is read as an error. std::get throws on another
  // alternative, so a new outcome needs its own branch above.
  co_return std::unexpected(std::get<CliError>(std::move(outcome)));
}

[[nodiscard]] dovek_async::Async<std::expected<int, CliError>> run_chat(
    std::shared_ptr<Shared> shared, std::unique_ptr<dovek_tui::terminal::TuiSession> tui,
    std::optional<std::string> recorded) {
  const auto& o = shared->options;
  auto mark = Clock::now();
  // The terminal is restored before the result goes back to be printed.
  std::optional<host::SessionView> first;
  if (o.resume) {
    std::expected<std::string, CliError> id = std::string();
    if (o.resume->prefix) {
      id = resumed_session_id(*o.paths, *o.resume->prefix);
    } else {
      auto pick_op = pick_session(*tui, *o.paths, shared->executor, shared->blocking);
      auto picked = co_await std::move(pick_op);
      if (!picked) {
        id = std::unexpected(picked.error());
      } else if (!*picked) {
        // Reset explicitly because a coroutine's parameters live until its frame is destroyed,
        // which can be after the caller has the result.
        tui.reset();
        co_return 0;
      } else {
        // The picked id goes through the same lookup as a typed prefix, so both paths report an
        // unreadable session here, before sign-in.
        id = resumed_session_id(*o.paths, **picked);
      }
    }
    if (!id) {
      tui.reset();
      co_return std::unexpected(id.error());
    }
    // The session id is enough at this point: session_pass reads just that field to build the
    // resume request and the replay.
    first = host::SessionView::from_opened(dovek_tui::server_session::OpenedSession{
        .session_id = std::move(*id), .thread_id = {}, .cwd = {}, .settings = nullptr, .ids = {}});
  }
  auto gate_op = sign_in_gate(*shared, *tui, std::move(recorded));
  auto gate = co_await std::move(gate_op);
  record(o, "auth_ensure_fresh", mark);
  // A value here ends the command, and it may be exit code 0 as well as an error.
  if (gate) {
    tui.reset();
    co_return std::move(*gate);
  }

  resume_loop::Inputs in(*o.paths);
  in.config = o.config;
  in.env = o.env;
  in.options = {.no_daemon = o.no_daemon,
                .no_memory = o.no_memory,
                .computer_eval = o.computer_eval,
                .skip_approvals = o.yolo,
                .memory = {}};
  // The resume loop owns the terminal from here on, so the code below no longer resets it.
  in.terminal = std::move(tui);
  in.first_session = std::move(first);
  in.session_loop = [shared](resume_loop::Pass& pass) { return session_pass(shared, pass); };
  auto provider = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(shared->refresher);
  in.credentials = provider;
  in.sign_in = resume_loop::account_sign_in_check(shared->refresher, provider, /*driver=*/nullptr);
  auto result_op = resume_loop::run(std::move(in), shared->blocking);
  auto result = co_await std::move(result_op);
  // The refresher is drained even when the loop failed, and both results are checked afterwards.
  // If both failed, the loop's error is the one reported.
  auto drained_op = shared->refresher->drain();
  auto drained = co_await std::move(drained_op);
  if (!result) co_return std::unexpected(result.error());
  if (!drained) co_return std::unexpected(CliError(drained.error().to_string()));
  co_return 0;
}

}  // namespace

std::expected<int, CliError> run_interactive(ChatOptions options) {
  auto mark = Clock::now();
  // A check supplied in the options replaces isatty. It comes first, so redirected output is
  // refused before a runtime or terminal session is created.
  const bool tty = options.stdout_is_terminal ? options.stdout_is_terminal() : ::isatty(STDOUT_FILENO) == 1;
  if (!tty) return std::unexpected(CliError(std::string(kNotATty)));
  record(options, "stdout_tty_check", mark);
  mark = Clock::now();

  auto runtime = options.runtime ? options.runtime : std::make_shared<dovek_async::Runtime>();
  auto created = dovek_auth::refresh::AuthRefresher::create(
      dovek_runtime::auth::oauth_config(*options.config), dovek_auth::storage::active(), runtime->blocking_executor());
  if (!created) return std::unexpected(CliError(created.error().to_string()));
  std::optional<std::string> recorded;
  // A failed load or an empty store leaves this unset and is not an error here; the sign-in gate
  // deals with it once the terminal is up.
  if (auto stored = dovek_auth::token::load(); stored && *stored) recorded = (*stored)->account_id();
  record(options, "auth_refresher_build", mark);
  const auto terminal_mark = Clock::now();

  auto tui = dovek_tui::terminal::TuiSession::init();
  if (!tui) return std::unexpected(CliError(tui.error().message()));
  record(options, "tui_session_init", terminal_mark);

  // The options are moved away here, so the phases above are recorded first and later code reads
  // shared->options.
  auto shared = std::make_shared<Shared>(
      Shared{.options = std::move(options),
             .refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created)),
             .executor = runtime->executor(),
             .blocking = runtime->blocking_executor()});
  // The body returns nothing, so its outcome is passed out through this variable. block_on keeps
  // the locals it captures by reference alive until it has finished.
  std::optional<std::expected<int, CliError>> result;
  auto body = [&]() -> dovek_async::Async<void> {
    auto op = run_chat(shared, std::move(*tui), std::move(recorded));
    result = co_await std::move(op);
  };
  dovek_async::block_on(shared->executor, body());
  return std::move(*result);
}

}  // namespace velmora::cmd::chat
