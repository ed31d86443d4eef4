#include "dovek-chat/program/interactive.h"

#include <signal.h>
#include <unistd.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "async/task.h"
#include "config/config.h"
#include "daemon-link/link.h"
#include "daemon-link/start.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/error.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-chat/app/browser/browser_menu.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/hosting/chat_account.h"
#include "dovek-chat/app/main_loop/session_loop.h"
#include "dovek-chat/app/mcp/mcp_service.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/app/memory/memory_store.h"
#include "dovek-chat/app/models/model_catalogue.h"
#include "dovek-chat/app/plugins/integrations_service.h"
#include "dovek-chat/app/remote/remote_service.h"
#include "dovek-chat/app/resume/resume_picker_sessions.h"
#include "dovek-chat/app/settings/saved_settings.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-chat/app/status/status_service.h"
#include "dovek-chat/app/voice/voice_service.h"
#include "dovek-chat/app/working_indicator/working_indicator.h"
#include "dovek-chat/program/account_auth_startup.h"
#include "dovek-chat/program/catalog.h"
#include "dovek-chat/program/deferred_startup.h"
#include "dovek-chat/program/first_screen.h"
#include "dovek-chat/program/server_session.h"
#include "dovek-chat/program/session_settings.h"
#include "dovek-chat/program/terminal_credentials.h"
#include "dovek-chat/program/update_background.h"
#include "dovek-chat/session/results.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/memory_worker.h"
#include "dovek-toolchain/host.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/resume_picker.h"
#include "dovek-tui/terminal.h"
#include "env/environment.h"
#include "memory/runtime.h"
#include "process/child.h"
#include "session-store/index.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "velmora-program/agent_backend.h"
#include "velmora-program/exec_inputs.h"
#include "velmora-program/run_trust.h"
#include "velmora-program/startup_timing.h"

namespace dovek_chat::program {

namespace {

namespace ss = dovek_chat::session;
namespace v1 = dovek_protocol::v1;
using Clock = std::chrono::steady_clock;

void record(const ChatOptions& o, std::string_view phase, Clock::time_point mark) {
  velmora_program::startup_timing::record_phase(o.started_at, phase, Clock::now() - mark);
}

// The id of the saved session a prefix names.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> resumed_session_id(
    const dovek_config::paths::Paths& paths, const std::string& prefix) {
  auto file = dovek_session_store::index::resolve_prefix(paths, prefix);
  if (!file) return std::unexpected(velmora_program::CliError(file.error().message()));
  auto header = dovek_session_store::reader::read_header(*file);
  if (!header) return std::unexpected(velmora_program::CliError(header.error().message()));
  return header->meta.id;
}

// A resumed session of an external agent belongs to the account it ran for: another account's is
// refused before anything opens it.
[[nodiscard]] std::expected<void, velmora_program::CliError> external_session_owned(
    const dovek_config::paths::Paths& paths, const std::string& session_id) {
  auto file = dovek_session_store::index::resolve_prefix(paths, session_id);
  if (!file) return std::unexpected(velmora_program::CliError(file.error().message()));
  auto header = dovek_session_store::reader::read_header(*file);
  if (!header) return std::unexpected(velmora_program::CliError(header.error().message()));
  if (header->meta.model_provider != session_settings::kExternalProvider) return {};
  auto account = dovek_auth::token::current_account_id();
  if (!account) return std::unexpected(velmora_program::CliError(account.error().to_string()));
  if (!dovek_session_store::overlay::session_belongs_to(header->meta, *file, *account))
    return std::unexpected(velmora_program::CliError("This external agent session belongs to another account"));
  return {};
}

// The kind of the model provider of the session the chat starts with; none for a session of an
// external agent, which signs in on its own. A provider the configuration cannot resolve ends
// the chat.
[[nodiscard]] std::expected<std::optional<dovek_config::ModelProviderKind>, velmora_program::CliError> start_provider(
    const ChatOptions& o, const std::optional<std::string>& resumed_id) {
  std::string provider = o.config->default_model_provider;
  if (resumed_id) {
    auto file = dovek_session_store::index::resolve_prefix(*o.paths, *resumed_id);
    if (!file) return std::unexpected(velmora_program::CliError(file.error().message()));
    auto header = dovek_session_store::reader::read_header(*file);
    if (!header) return std::unexpected(velmora_program::CliError(header.error().message()));
    if (header->meta.model_provider == session_settings::kExternalProvider) return std::nullopt;
    provider = header->meta.model_provider;
  } else if (o.agent && velmora_program::external_backend(*o.agent)) {
    return std::nullopt;
  }
  auto resolved = o.config->resolve_model_provider(provider);
  if (!resolved) return std::unexpected(velmora_program::CliError(resolved.error().to_string()));
  return resolved->kind;
}

// The full-screen picker of saved sessions: the chosen session's id, none when it was cancelled or
// the terminal's input ended.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, velmora_program::CliError>> pick_session(
    dovek_tui::terminal::TuiSession& tui, const dovek_config::paths::Paths& paths, dovek_async::Executor ex,
    dovek_async::Executor blocking) {
  using Result = std::expected<std::optional<std::string>, velmora_program::CliError>;
  namespace ct = dovek_tui::custom_terminal;
  auto list_op =
      dovek_async::run_blocking(blocking, [&] { return dovek_session_store::index::list(paths, std::nullopt); });
  auto listed = co_await std::move(list_op);
  if (!listed) co_return Result(std::unexpected(velmora_program::CliError(listed.error().message())));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) co_return Result(std::unexpected(velmora_program::CliError(ec.message())));
  auto picker = dovek_tui::resume_picker::PickerState::open(
      app::resume::resume_picker::entries_from_summaries(std::move(*listed)), cwd);
  auto& term = tui.terminal();
  auto screen = app::drawing::full_screen::FullScreen::enter(term, STDOUT_FILENO);
  if (!screen) co_return Result(std::unexpected(velmora_program::CliError(screen.error().message())));
  app::composer::terminal_input::TerminalInput input(ex, STDIN_FILENO);
  input.push_front(term.take_early_input());
  Result result{std::nullopt};
  while (true) {
    auto fitted = screen->fit();
    if (!fitted) {
      result = std::unexpected(velmora_program::CliError(fitted.error().message()));
      break;
    }
    const ct::buffer::Rect full = *fitted;
    picker.render(full, term.current_buffer());
    auto drawn = ct::terminal::flush_buffer_diff(term);
    if (drawn) drawn = term.hide_cursor();
    if (!drawn) {
      result = std::unexpected(velmora_program::CliError(drawn.error().message()));
      break;
    }
    term.swap_buffers();
    // A change of the screen's size draws the picker again over the whole new screen.
    std::optional<std::optional<ct::input::Event>> ev;
    auto next = dovek_async::first_of(dovek_async::into(input.next(), ev), dovek_async::wait_signal(SIGWINCH));
    co_await std::move(next);
    if (!ev) continue;
    if (!*ev) break;  // the end of input cancels
    const auto* key = std::get_if<ct::input::Key>(&**ev);
    if (!key) continue;
    auto outcome = picker.handle_key(*key);
    if (std::holds_alternative<dovek_tui::resume_picker::Exit>(outcome)) break;
    if (auto* r = std::get_if<dovek_tui::resume_picker::Resume>(&outcome)) {
      result = std::optional<std::string>(r->id);
      break;
    }
  }
  screen->leave();
  co_return result;
}

struct Shared {
  ChatOptions options;
  std::shared_ptr<dovek_async::Runtime> runtime;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher;
  std::shared_ptr<app::sign_in::AccountAuthDriver> driver;
  // Set once the chat's credentials exist, before the first session.
  std::shared_ptr<app::hosting::chat_account::ChatAccount> account;
  std::shared_ptr<const app::status::status_service::StatusService> status;
  std::shared_ptr<const app::models::model_catalogue::ModelCatalogue> models;
  std::shared_ptr<const app::plugins::integrations_service::IntegrationsService> integrations;
  std::shared_ptr<const app::mcp::mcp_service::McpService> mcp;
  std::shared_ptr<const app::voice::voice_service::VoiceService> voice;
  std::shared_ptr<const app::remote::remote_service::RemoteControl> remote;
  std::shared_ptr<const app::memory::memory_service::ChatMemory> memory;
  // Learns from the chat's sessions; none with --no-memory.
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> memory_worker;
  dovek_async::Executor executor;
  dovek_async::Executor blocking;
  // What was typed in the sessions left for another one.
  std::shared_ptr<app::composer::session_draft::Drafts> drafts =
      std::make_shared<app::composer::session_draft::Drafts>();
  // Set for the first session; the later ones of the run show the hint for what is left of it.
  std::optional<std::chrono::steady_clock::time_point> stage_hint_deadline;
  // The instructions discovery prepared at the start for the folder the chat started in; a
  // session in that folder shares it.
  std::shared_ptr<deferred_startup::DeferredStartup> deferred;
  std::optional<std::filesystem::path> deferred_cwd;
  // The background update check of this chat: one task, its notice replayed to each session's
  // interface.
  std::shared_ptr<update_background::BackgroundUpdate> update;
  // Whether a session has shown the start's What's New notice already.
  bool whats_new_shown = false;
};

// The update attempts of the background check; none at all when the configuration turns them off.
std::shared_ptr<update_background::BackgroundUpdate> background_update(const dovek_config::paths::Paths& paths,
                                                                       bool enabled) {
  auto update = std::make_shared<update_background::BackgroundUpdate>();
  update->attempt = [paths, enabled] {
    if (!enabled)
      return velmora_program::update_run::UpdateOutcome{velmora_program::kVersion,
                                                        "automatic updates are disabled by config", std::nullopt,
                                                        velmora_program::update_run::OutcomeKind::NotAttempted};
    return velmora_program::update_run::run_update(paths, [](const dovek_updater::UpdateProgress&) {});
  };
  return update;
}

// One pass of the resume loop: one session shown by the interface, opened through the chat host
// (on the daemon, or on this terminal's own server).
dovek_async::Async<ss::LoopOutcome> session_pass(std::shared_ptr<Shared> shared, resume_loop::Pass& pass) {
  namespace css = dovek_chat::program::server_session;
  const auto& o = shared->options;
  css::OpenRequest open{
      .kind = css::OpenRequest::Kind::Primary, .target = std::nullopt, .session_id = {}, .launch = {}};
  // The settings the banner shows instead of the configuration's.
  std::optional<v1::ThreadSettings> shown_settings;
  if (pass.session) {
    open.session_id = pass.session->session.session_id;
    auto resumed = first_screen::resumed_settings(*o.config, *o.paths, open.session_id, o.yolo);
    if (!resumed) co_return ss::Finished{std::unexpected(dovek_tui::Error{resumed.error().display()})};
    // The session runs on its saved model, not the configured one.
    if (*resumed) shown_settings = std::move(*resumed);
  } else if (auto backend = o.agent ? velmora_program::external_backend(*o.agent) : std::nullopt) {
    // The agent starts on its own default model; its session has no mode of ours.
    v1::Request first;
    first.set_thread_start_request().backend = *backend;
    open.launch = std::move(first);
    shown_settings = program::session_settings::external_session_settings(
        *o.agent->external, program::session_settings::kNativeDefaultModel);
  } else {
    v1::Request first;
    auto& start = first.set_thread_start_request();
    start.model = o.config->default_model;
    start.provider = o.config->default_model_provider;
    start.mode = o.plan && pass.first_without_session ? v1::SessionMode::Plan : v1::SessionMode::Default;
    open.launch = std::move(first);
  }
  auto host = pass.host;
  app::main_loop::session_loop::Inputs in;
  in.terminal = &pass.terminal.terminal();
  in.executor = shared->executor;
  in.blocking = shared->blocking;
  // What the open loads from the store, kept only for a first screen that waits for it; both are
  // steps of the interface's loop.
  struct OpenRead {
    bool wanted = false;
    css::LocalTranscript transcript;
  };
  auto open_read = std::make_shared<OpenRead>();
  in.main_task = [host, paths = *o.paths, blocking = shared->blocking, open = std::move(open), open_read](
                     ss::route::RouteState state, app::event::AppEventSender events) mutable {
    host->attach_events(events);
    auto read = [open_read](css::LocalTranscript t) {
      if (open_read->wanted) open_read->transcript = std::move(t);
    };
    return css::session_tasks(host, paths, std::move(events), blocking, std::move(read))(std::move(open),
                                                                                         std::move(state));
  };
  // A side thread opens where its main session is open now.
  in.open_thread = [host, paths = *o.paths, blocking = shared->blocking](v1::ThreadInfo info) -> ss::recover::Opening {
    v1::Request resume;
    auto& r = resume.set_thread_resume_request();
    r.session_id = info.session_id;
    r.viewer_token = info.viewer_token;
    css::OpenRequest side{.kind = css::OpenRequest::Kind::AtReach,
                          .target = host->current_target(),
                          .session_id = info.session_id,
                          .launch = std::move(resume)};
    // The side App makes its own channel; the route only holds a sender while it opens.
    auto [tx, rx] = app::event::channel();
    return css::session_tasks(host, paths, std::move(tx), blocking)(std::move(side), {}).opening;
  };
  // Another session is opened before this one is left, so that a failure keeps the chat here; the
  // next pass then shows it.
  in.opener = [host, paths = *o.paths, blocking = shared->blocking](
                  ss::OpenRequest request) -> dovek_async::Async<std::expected<ss::OpenedSession, ss::OpenError>> {
    auto [tx, rx] = app::event::channel();
    auto op = css::open_session(host, paths, std::move(tx), blocking,
                                css::OpenRequest{.kind = css::OpenRequest::Kind::Primary,
                                                 .target = std::nullopt,
                                                 .session_id = std::move(request.session_id),
                                                 .launch = std::move(request.launch)});
    auto opened = co_await std::move(op);
    if (!opened) co_return std::unexpected(ss::OpenError(opened.error().display()));
    const auto& info = opened->connection.info();
    co_return ss::OpenedSession{
        .session_id = info.session_id,
        .thread_id = info.thread_id,
        .cwd = info.cwd,
        .settings = info.settings ? std::make_shared<const v1::ThreadSettings>(*info.settings) : nullptr,
        .ids = {},
        .history = opened->history ? std::make_shared<const std::vector<v1::HistoryItem>>(std::move(*opened->history))
                                   : nullptr};
  };
  in.status = shared->status;
  in.skills = std::make_shared<const app::skills::skill_catalogue::SkillCatalogue>(*o.paths, o.config);
  in.browser = std::make_shared<const app::browser::BrowserMenu>(*o.paths, *o.env, shared->blocking);
  in.models = shared->models;
  in.integrations = shared->integrations;
  in.account = shared->account;
  in.mcp = shared->mcp;
  in.voice = shared->voice;
  in.remote = shared->remote;
  in.memory = shared->memory;
  in.paths = *o.paths;
  in.stage_sources = host::catalog::stage_sources(o.paths->root());
  in.history_path = o.paths->root() / "history.jsonl";
  in.status_line_load = [paths =
                             *o.paths]() -> std::expected<dovek_config::status_line::StatusLineConfig, std::string> {
    auto config = dovek_config::Config::load(paths);
    if (!config) return std::unexpected(config.error().to_string());
    return std::move(config->status_line);
  };
  in.prompt_suggestions = [paths = *o.paths] { return app::settings::saved_settings::prompt_suggestions(paths); };
  in.cwd = pass.host->cwd;
  if (pass.first_without_session && !pass.notices.tip.empty()) in.notices.push_back(pass.notices.tip);
  // The What's New notice goes with the first session shown, which acknowledges it.
  std::optional<app::changelog::WhatsNew> whats_new;
  if (!shared->whats_new_shown && pass.notices.whats_new) {
    whats_new = pass.notices.whats_new;
    in.notices.push_back(whats_new->text());
  }
  shared->whats_new_shown = true;
  in.animate = !app::working_indicator::reduced_motion(*o.env);
  in.plan_mode = o.plan && pass.first_without_session;
  in.mcp_notices = pass.first;
  if (pass.session) {
    auto replay = first_screen::replay(*o.paths, pass.session->session, *o.env);
    if (!replay) co_return ss::Finished{std::unexpected(dovek_tui::Error{replay.error().display()})};
    in.replay = std::move(*replay);
    // Records the open may mend are not shown as they are: the first screen waits for the open
    // and shows what it read. Every other resume shows its records at once.
    const auto* saved =
        in.replay ? std::get_if<app::main_loop::session_loop::SavedRecords>(&in.replay->source) : nullptr;
    if (saved && first_screen::open_may_repair(saved->items)) {
      open_read->wanted = true;
      in.replay_after_open = [open_read, shared]() -> std::optional<app::main_loop::session_loop::Replay> {
        auto loaded = std::exchange(open_read->transcript, std::nullopt);
        open_read->wanted = false;
        if (!loaded) return std::nullopt;
        return first_screen::saved_replay(*shared->options.paths, std::move(*loaded), *shared->options.env);
      };
    }
  }
  // A session whose history the server keeps is not one to resume from this store.
  const bool from_server =
      in.replay && std::holds_alternative<app::main_loop::session_loop::ServerHistory>(in.replay->source);
  {
    const auto target = host->current_target();
    const bool terminal_owned =
        target ? std::holds_alternative<host::TerminalTarget>(*target) : host->terminal_only.has_value();
    auto facts_op = first_screen::banner_facts(*o.config, *o.paths, in.plan_mode, shared->blocking, terminal_owned);
    auto facts = co_await std::move(facts_op);
    if (shown_settings) first_screen::from_settings(facts, *shown_settings);
    in.banner = first_screen::banner(facts);
  }
  in.auth_driver = shared->driver;
  in.drafts = shared->drafts;
  {
    namespace ds = dovek_chat::program::deferred_startup;
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    auto deferred = shared->deferred && !ec && shared->deferred_cwd == here && here == in.cwd
                        ? shared->deferred
                        : ds::DeferredStartup::create(*o.paths, *o.config, *o.env, in.cwd);
    in.first_frame = ds::event_channel_hook({}, ds::chain(ds::standard_parts({.update = shared->update,
                                                                              .memory = shared->memory_worker,
                                                                              .whats_new = std::move(whats_new),
                                                                              .deferred = deferred,
                                                                              .flag = true},
                                                                             shared->executor, shared->blocking)));
  }
  if (!shared->stage_hint_deadline)
    shared->stage_hint_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  in.stage_hint_deadline = shared->stage_hint_deadline;
  auto last = pass.last_session;
  in.left_session = [last, from_server](std::optional<std::string> id) {
    last->id = from_server ? std::nullopt : std::move(id);
  };
  {
    auto op = app::main_loop::session_loop::run_loop(std::move(in));
    co_return co_await std::move(op);
  }
}

// The start's sign-in check: none when the chat may go on, else how the command ends.
dovek_async::Async<std::optional<std::expected<int, velmora_program::CliError>>> sign_in_gate(
    const Shared& shared, dovek_tui::terminal::TuiSession& session, std::optional<std::string> recorded) {
  std::optional<dovek_auth::AuthError> reason;
  if (auto current = dovek_auth::token::current_account_id(); !current) {
    reason = current.error();
  } else {
    auto refreshed_op = shared.refresher->refresh_if_needed();
    auto refreshed = co_await std::move(refreshed_op);
    if (!refreshed) reason = refreshed.error();
    else if (refreshed->account_id() != recorded) reason = dovek_auth::AuthError::stable_identity_missing();
  }
  if (!reason) co_return std::nullopt;
  resume_loop::DialogOutcome outcome = resume_loop::DialogClosed{};
  if (shared.options.sign_in_dialog) {
    auto outcome_op = shared.options.sign_in_dialog(reason->to_string(), session);
    outcome = co_await std::move(outcome_op);
    if (std::holds_alternative<resume_loop::SignedIn>(outcome))
      if (auto r = session.reset_for_session_swap(); !r)
        co_return std::unexpected(velmora_program::CliError(r.error().message()));
  } else {
    auto outcome_op = resume_loop::account_dialog(shared.driver, session, std::move(*reason));
    outcome = co_await std::move(outcome_op);
  }
  if (std::holds_alternative<resume_loop::SignedIn>(outcome)) co_return std::nullopt;
  if (std::holds_alternative<resume_loop::DialogClosed>(outcome)) co_return 0;
  co_return std::unexpected(std::get<velmora_program::CliError>(std::move(outcome)));
}

[[nodiscard]] dovek_async::Async<std::expected<int, velmora_program::CliError>> run_chat(
    std::shared_ptr<Shared> shared, std::unique_ptr<dovek_tui::terminal::TuiSession> tui,
    std::optional<std::string> recorded, Clock::time_point terminal_mark) {
  const auto& o = shared->options;
  // The terminal is restored before the result goes back to be printed.
  std::optional<host::SessionView> first;
  if (o.resume) {
    std::expected<std::string, velmora_program::CliError> id = std::string();
    if (o.resume->prefix) {
      id = resumed_session_id(*o.paths, *o.resume->prefix);
    } else {
      auto pick_op = pick_session(*tui, *o.paths, shared->executor, shared->blocking);
      auto picked = co_await std::move(pick_op);
      if (!picked) {
        id = std::unexpected(picked.error());
      } else if (!*picked) {
        tui.reset();
        co_return 0;
      } else {
        id = resumed_session_id(*o.paths, **picked);
      }
    }
    if (id && o.session_agent) {
      // The session chosen decides the agent, and an external one takes none of our engine's switches.
      auto resolving = dovek_async::run_blocking(shared->blocking, [check = o.session_agent, requested = o.agent,
                                                                    chosen = *id] { return check(requested, chosen); });
      auto agent = co_await std::move(resolving);
      if (!agent) {
        id = std::unexpected(agent.error());
      } else if (agent->external && (o.plan || o.computer_eval || o.yolo)) {
        id = std::unexpected(
            velmora_program::CliError("External agent sessions do not support --plan, --computer-eval, or --yolo"));
      }
    }
    if (!id) {
      tui.reset();
      co_return std::unexpected(id.error());
    }
    first = host::SessionView::from_opened(dovek_chat::session::OpenedSession{
        .session_id = std::move(*id), .thread_id = {}, .cwd = {}, .settings = nullptr, .ids = {}});
  }
  // The saved session's header is read on the blocking pool.
  auto resolving = dovek_async::run_blocking(
      shared->blocking, [&o, resumed = first ? std::optional(first->session.session_id) : std::nullopt] {
        return start_provider(o, resumed);
      });
  auto kind = co_await std::move(resolving);
  if (!kind) {
    tui.reset();
    co_return std::unexpected(kind.error());
  }
  // A native session on a local Ollama server needs no sign-in.
  std::optional<std::expected<int, velmora_program::CliError>> gate;
  if (*kind != dovek_config::ModelProviderKind::Ollama) {
    auto gate_op = sign_in_gate(*shared, *tui, std::move(recorded));
    gate = co_await std::move(gate_op);
  }
  // From before the terminal's set-up: the phase spans it, the session's choice and the gate.
  record(o, "auth_ensure_fresh", terminal_mark);
  if (gate) {
    tui.reset();
    co_return std::move(*gate);
  }
  if (first) {
    auto checking = dovek_async::run_blocking(shared->blocking, [paths = *o.paths, id = first->session.session_id] {
      return external_session_owned(paths, id);
    });
    if (auto owned = co_await std::move(checking); !owned) {
      tui.reset();
      co_return std::unexpected(owned.error());
    }
  }
  {
    const bool fresh = !o.resume;
    // An agent of another maker reads neither folder.
    const bool native = kind->has_value();
    auto chores = [paths = *o.paths, fresh, native] {
      // Old transcripts go before a new one is added; a failure only keeps them.
      if (fresh && velmora_program::exec_inputs::needs_retention(paths.root()))
        (void)dovek_session_store::index::apply_retention(paths);
      if (!native) return;
      velmora_program::exec_inputs::ensure_skills_dir(paths.prompt_root());
      velmora_program::exec_inputs::ensure_commands_dir(paths.prompt_root());
    };
    auto op = dovek_async::run_blocking(shared->blocking, std::move(chores));
    co_await std::move(op);
  }
  const auto mark = Clock::now();
  {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (!ec) {
      shared->deferred = deferred_startup::DeferredStartup::create(*o.paths, *o.config, *o.env, here);
      shared->deferred_cwd = std::move(here);
    }
  }
  record(o, "deferred_startup_spawn", mark);

  resume_loop::Inputs in(*o.paths);
  in.config = o.config;
  in.env = o.env;
  in.options = {.no_daemon = o.no_daemon,
                .no_memory = o.no_memory,
                .computer_eval = o.computer_eval,
                .skip_approvals = o.yolo,
                .memory = o.memory};
  in.terminal = std::move(tui);
  in.first_session = std::move(first);
  in.session_loop = [shared](resume_loop::Pass& pass) { return session_pass(shared, pass); };
  // Sessions in this terminal ask the interface to sign in again when their login fails.
  auto ui_link = std::make_shared<terminal_credentials::UiLink>();
  auto provider = std::make_shared<const terminal_credentials::TerminalCredentials>(shared->refresher, ui_link);
  in.credentials = provider;
  // The chat's memory of its working folder: its dialog and commands, and the sessions of a server
  // of its own, work through it; none with --no-memory.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory_runtime;
  if (!o.no_memory)
    memory_runtime = dovek_memory::runtime::MemoryRuntime::for_process(
        {.use_memories = o.memory.use, .generate_memories = o.memory.generate, .explicit_writes = true}, *o.paths);
  // Its store asks git for the folder's project: made on the blocking pool now, so that the
  // first memory command does not wait for it on the interface's thread.
  if (memory_runtime) dovek_async::post(shared->blocking, [memory_runtime] { (void)memory_runtime->store(); });
  in.memory_runtime = memory_runtime;
  std::shared_ptr<dovek_runtime::memory_worker::MemoryWorker> memory_worker;
  if (memory_runtime)
    // Over the stored login itself: the background work never asks the interface to sign in.
    memory_worker = dovek_runtime::memory_worker::spawn(
        shared->runtime->executor(), shared->blocking, *o.paths, *o.config,
        std::make_shared<const dovek_runtime::credentials::RefresherProvider>(shared->refresher), memory_runtime,
        o.config->default_model);
  shared->memory_worker = memory_worker;
  shared->update = background_update(*o.paths, o.config->auto_update_enabled);
  in.memory_worker = memory_worker;
  in.ui_link = ui_link;
  in.auth_driver = shared->driver;
  in.runtime = shared->runtime.get();
  in.plugin_organization = o.plugin_organization;
  in.sign_in = resume_loop::account_sign_in_check(shared->refresher, provider, shared->driver);
  shared->memory = std::make_shared<const app::memory::memory_service::ChatMemory>(
      app::memory::chat_memory_state(memory_runtime, memory_worker),
      memory_runtime ? app::memory::store_reader(memory_runtime) : nullptr, *o.paths, shared->blocking);
  shared->status = std::make_shared<const app::status::status_service::StatusService>(*o.paths, o.config, *o.env,
                                                                                      shared->memory, shared->blocking);
  auto account = std::make_shared<app::hosting::chat_account::ChatAccount>(std::string(), shared->driver);
  account->refresh();
  shared->integrations = std::make_shared<const app::plugins::integrations_service::IntegrationsService>(
      o.config, shared->refresher, account, shared->blocking);
  shared->mcp = std::make_shared<const app::mcp::mcp_service::McpService>(*o.paths, o.config, shared->refresher,
                                                                          account, *o.env, shared->blocking);
  shared->voice = std::make_shared<const app::voice::voice_service::VoiceService>(
      o.config, shared->refresher, account, *o.env, app::voice::voice_calls(*o.env, shared->blocking));
  shared->remote = std::make_shared<const app::remote::remote_service::RemoteControl>(
      *o.paths, dovek_daemon_link::Launch{.executable = {}, .env = *o.env}, shared->blocking);
  shared->account = std::move(account);
  shared->models = std::make_shared<const app::models::model_catalogue::ModelCatalogue>(
      o.config, provider, shared->driver, shared->blocking);
  auto result_op = resume_loop::run(std::move(in), shared->blocking);
  auto result = co_await std::move(result_op);
  auto drained_op = shared->refresher->drain();
  auto drained = co_await std::move(drained_op);
  if (!result) co_return std::unexpected(result.error());
  if (!drained) co_return std::unexpected(velmora_program::CliError(drained.error().to_string()));
  co_return 0;
}

}  // namespace

std::expected<int, velmora_program::CliError> run_interactive(ChatOptions options) {
  auto mark = Clock::now();
  const bool tty = options.stdout_is_terminal ? options.stdout_is_terminal() : ::isatty(STDOUT_FILENO) == 1;
  if (!tty) return std::unexpected(velmora_program::CliError(std::string(kNotATty)));
  if (::isatty(STDIN_FILENO) != 1)
    return std::unexpected(velmora_program::CliError(std::string(velmora_program::run_trust::kStdinNotATty)));
  record(options, "stdout_tty_check", mark);
  mark = Clock::now();

  // One event-loop thread: a streamed reply hops from the socket to the screen without waking
  // another thread for every delta.
  auto runtime = options.runtime ? options.runtime : std::make_shared<dovek_async::Runtime>(1, 0);
  auto created = dovek_auth::refresh::AuthRefresher::create(
      dovek_runtime::auth::oauth_config(*options.config), dovek_auth::storage::active(), runtime->blocking_executor());
  if (!created) return std::unexpected(velmora_program::CliError(created.error().to_string()));
  std::optional<std::string> recorded;
  if (auto stored = dovek_auth::token::load(); stored && *stored) recorded = (*stored)->account_id();
  record(options, "auth_refresher_build", mark);
  const auto terminal_mark = Clock::now();

  auto tui = dovek_tui::terminal::TuiSession::init();
  if (!tui) return std::unexpected(velmora_program::CliError(tui.error().message()));
  if (options.env) (*tui)->terminal().set_colour(dovek_tui::custom_terminal::terminal::colour_allowed(*options.env));
  // A chat ended by a signal takes its own children with it (the shells of a session served in
  // this terminal) and their launcher folders, since no shut-down runs then.
  dovek_tui::terminal::set_ending_signal_work(+[] {
    dovek_process::kill_bound_children_now();
    dovek_toolchain::host::remove_launchers_now();
  });
  record(options, "tui_session_init", terminal_mark);

  auto driver = std::make_shared<account_auth_startup::ChatAuthDriver>(
      dovek_runtime::auth::oauth_config(*options.config), dovek_auth::storage::active(),
      dovek_auth::oauth::system_browser_opener(*options.env), runtime->blocking_executor(), recorded);
  auto shared = std::make_shared<Shared>(
      Shared{.options = std::move(options),
             .runtime = runtime,
             .refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created)),
             .driver = std::move(driver),
             .account = nullptr,
             .status = nullptr,
             .models = nullptr,
             .integrations = nullptr,
             .mcp = nullptr,
             .voice = nullptr,
             .remote = nullptr,
             .memory = nullptr,
             .executor = runtime->executor(),
             .blocking = runtime->blocking_executor()});
  std::optional<std::expected<int, velmora_program::CliError>> result;
  auto body = [&]() -> dovek_async::Async<void> {
    auto op = run_chat(shared, std::move(*tui), std::move(recorded), terminal_mark);
    result = co_await std::move(op);
  };
  dovek_async::block_on(shared->executor, body());
  return std::move(*result);
}

}  // namespace dovek_chat::program
