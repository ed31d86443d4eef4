/*
 * Opens a chat session on the daemon, on a server inside this process or on a remembered target,
 * and builds that in-process server when it is needed. open_session completes the request, tries
 * the daemon unless the host is forced into the terminal, and on failure carries the daemon's
 * reason into the terminal path. Each path that succeeds stores its target in the shared ChatHost,
 * from which open_on_target can open again at the same place. The ChatHost is tied to one loop, so
 * its slots have no lock; a turn on server_creation keeps concurrent openings from making two
 * servers. Trust decisions for the folder are forwarded from here too.
 */
#include "dovek-chat/program/host.h"
#include "dovek-app-server/live/cloud_tasks.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/link.h"
#include "daemon-link/session_transport.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/visuals.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-chat/program/terminal_credentials.h"
#include "dovek-chat/program/trust_dialog.h"
#include "dovek-client/frame_pace.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "env/environment.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/root_agents.h"
#include "text/utf8.h"

namespace dovek_chat::program::host {

std::string TerminalOnlyReason::text() const {
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // that has no text here.
  switch (kind) {
    case Kind::Daemon:
      // The one kind whose words come from the failure member; the others ignore it, which is why
      // equality compares it for Daemon alone.
      return failure.text();
    case Kind::NoDaemon:
      return "--no-daemon";
    case Kind::NoMemory:
      return "--no-memory";
    case Kind::ComputerUse:
      return "computer use is set up for this terminal";
    case Kind::FolderOutside:
      return "this folder is outside the Dovek daemon's folders; " + std::string(kTrustHint);
    case Kind::SessionOutside:
      return "the session was saved outside the Dovek daemon's folders; " + std::string(kTrustHint);
    case Kind::OpenFailed:
      return "the Dovek daemon could not open this session";
  }
  // Reached only when kind holds a value outside the enumerators; the text is then empty.
  return {};
}

// The period is added here, so the texts above end without one: NoMemory gives "This session runs
// in this terminal only: --no-memory."
std::string TerminalOnlyReason::notice() const { return "This session runs in this terminal only: " + text() + "."; }

// The coroutine reads hub_ through this object, so the object must stay alive until the shutdown
// has completed. The hub pointer must not be null.
dovek_async::Async<void> HubTerminalServer::shutdown_hub() {
  auto op = hub_->shutdown();
  co_await std::move(op);
}

namespace {
constexpr const char* kHostState = "the chat host's state was changed off its loop";
}  // namespace

// Leaves the slot null. From then on terminal_server answers null, so open_on_target fails for a
// terminal target, while open_in_terminal would run the factory again if one is set.
std::unique_ptr<TerminalServer> ChatHost::take_server() {
  owner_.check(kHostState);
  return std::move(server);
}

// Null has two meanings here: no server is in the slot, or the one there takes no clients. Callers
// handle both alike.
std::shared_ptr<dovek_app_server::server::Server> ChatHost::terminal_server() {
  return server ? server->app_server() : nullptr;
}

void ChatHost::attach_events(app::event::AppEventSender events) {
  owner_.check(kHostState);
  // The link needs both the channel and the driver, so it is skipped when either is absent. This
  // must come before the move below, which empties events.
  if (ui_link && auth_driver) ui_link->attach(events, auth_driver);
  events_ = std::move(events);
}

void ChatHost::notify(std::string text) {
  // The result of the send is discarded, so a notice that can't be delivered doesn't fail the
  // opening it tells about.
  if (events_) (void)events_->send(app::event::NoticeText{std::move(text)});
}

void ChatHost::remember_target(ServerTarget target) {
  owner_.check(kHostState);
  target_ = std::move(target);
}

// Hands out a copy. What open_on_target changes in it, such as a desktop target's open request,
// reaches the host only through remember_target.
std::optional<ServerTarget> ChatHost::current_target() { return target_; }

namespace v1 = dovek_protocol::v1;

namespace {

constexpr std::string_view kLogTarget = "velmora::cmd::chat::host";
// The daemon's refusal of a folder outside the ones it serves.
constexpr int32_t kOutsideAllowedRoots = 7;

using Opened = std::expected<OpenedSession, velmora_program::CliError>;

// A successful reply is not enough: it must carry thread info. Both opening paths check this
// before they remember a target or hand out a client.
bool opens_session(const v1::Response& reply) { return reply.thread_info() != nullptr; }

std::string node_name() {
  struct utsname u {};
  // On failure the name is empty, and that empty text is what ServerName::from receives.
  if (::uname(&u) != 0) return {};
  // strnlen bounds the read to the array even if no terminator is found. The bytes need not be
  // valid UTF-8, so they are converted before trimming.
  std::string text = dovek_text::lossy_utf8(std::string_view(u.nodename, ::strnlen(u.nodename, sizeof u.nodename)));
  return std::string(dovek_text::trim_white_space(text));
}

}  // namespace

// The two fields follow different rules: a folder already in the request wins over the host's, but
// unattended is overwritten with the host's skip_approvals whatever the request said.
v1::Request complete_request(v1::Request request, const ChatHost& host) {
  const std::string cwd = host.cwd.string();
  if (auto* start = request.thread_start_request()) {
    if (!start->cwd) start->cwd = cwd;
    start->unattended = host.skip_approvals;
  } else if (auto* resume = request.thread_resume_request()) {
    if (!resume->cwd) resume->cwd = cwd;
    resume->unattended = host.skip_approvals;
  }
  return request;
}

bool resumes_saved_session(const v1::Request& request) { return request.thread_resume_request() != nullptr; }

dovek_async::Async<Opened> open_session(std::shared_ptr<ChatHost> host, v1::Request request) {
  request = complete_request(std::move(request), *host);
  // A forced chat does not touch the daemon. The reason still goes along, since its text becomes
  // part of the remembered terminal target.
  if (host->terminal_only) {
    auto op = open_in_terminal(host, std::move(request), *host->terminal_only);
    co_return co_await std::move(op);
  }
  // The request is copied, not moved, because the terminal path below sends the same one if the
  // daemon fails.
  auto daemon = open_on_daemon(host, request);
  auto opened = co_await std::move(daemon);
  if (opened) co_return Opened(std::move(*opened));
  auto op = open_in_terminal(host, std::move(request), opened.error());
  co_return co_await std::move(op);
}

// Returns a reason instead of an error, so that open_session can fall back with it and
// open_on_target can turn it into an error. The target is remembered only after a session is
// confirmed; an earlier one survives a failure.
dovek_async::Async<std::expected<OpenedSession, TerminalOnlyReason>> open_on_daemon(std::shared_ptr<ChatHost> host,
                                                                                    v1::Request request) {
  using Out = std::expected<OpenedSession, TerminalOnlyReason>;
  using K = TerminalOnlyReason::Kind;
  if (!host->link) co_return Out(std::unexpected(TerminalOnlyReason::of(K::NoDaemon)));
  // The callback holds its own reference to the host, so progress texts can still be delivered
  // while the link is working.
  auto ensure = host->link->ensure_current([host](const std::string& text) { host->notify(text); });
  auto connected = co_await std::move(ensure);
  if (!connected) co_return Out(std::unexpected(TerminalOnlyReason{K::Daemon, connected.error()}));
  if (connected->notice) host->notify(*connected->notice);
  // Read before the request is moved into the send; afterwards it can no longer be asked which
  // kind it was.
  const bool resumes = resumes_saved_session(request);
  auto send = connected->client.request(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) {
    // The code is compared only for errors the server itself reported. Code 7 on a resume request
    // gives SessionOutside, on a start request FolderOutside; any other error is logged and
    // becomes OpenFailed.
    if (reply.error().kind() == dovek_client::ClientError::Kind::Server && reply.error().code() == kOutsideAllowedRoots)
      co_return Out(std::unexpected(TerminalOnlyReason::of(resumes ? K::SessionOutside : K::FolderOutside)));
    dovek_log::warn(kLogTarget, "the Dovek daemon did not open the session", {{"error", reply.error().to_string()}});
    co_return Out(std::unexpected(TerminalOnlyReason::of(K::OpenFailed)));
  }
  if (!opens_session(*reply)) co_return Out(std::unexpected(TerminalOnlyReason::of(K::OpenFailed)));
  host->remember_target(DaemonTarget{connected->server_version});
  co_return Out(OpenedSession{.client = std::move(connected->client),
                              .notifications = std::move(connected->notifications),
                              .initialized = std::move(connected->initialized),
                              .reply = std::move(*reply)});
}

// Makes the server on first use, then opens the session over it. A failed factory leaves the slot
// as it was, so a later call can try again.
dovek_async::Async<Opened> open_in_terminal(std::shared_ptr<ChatHost> host, v1::Request request,
                                            TerminalOnlyReason reason) {
  std::shared_ptr<dovek_app_server::server::Server> server;
  {
    // The turn lasts to the end of this block, and the slot is looked at only once it is held.
    // With two openings at once, the second waits through the first one's factory, then finds the
    // server and skips its own.
    auto turn_op = host->server_creation.turn();
    auto creating = co_await std::move(turn_op);
    server = host->terminal_server();
    if (!server) {
      if (!host->server_factory)
        co_return Opened(std::unexpected(velmora_program::CliError(std::string(kTerminalServerGone))));
      auto make = host->server_factory();
      auto made = co_await std::move(make);
      if (!made) co_return Opened(std::unexpected(std::move(made.error())));
      server = (*made)->app_server();
      host->server = std::move(*made);
    }
  }
  // Covers a factory that succeeded with a server that takes no clients.
  if (!server) co_return Opened(std::unexpected(velmora_program::CliError(std::string(kTerminalServerGone))));
  const std::string text = reason.text();
  auto op = open_over_transport(host, server, std::move(request), TerminalTarget{text});
  auto opened = co_await std::move(op);
  // The notice is for a fallback only: it is skipped when the terminal was chosen beforehand, and
  // when the session did not open, where the error is returned instead.
  if (opened && !host->terminal_only) {
    // Only a daemon that could not start gets the log path added. That needs the link for its
    // paths, so without one the plain notice is used.
    const bool could_not_start =
        reason.kind == TerminalOnlyReason::Kind::Daemon && reason.failure.kind == DaemonFailure::Kind::CouldNotStart;
    if (could_not_start && host->link) {
      // The log's path in its display form: the notice is text, whatever bytes the path holds.
      host->notify("This session runs in this terminal only: " + text + " (see " +
                   dovek_fs::path::path_to_text(host->link->paths().log) + ").");
    } else {
      host->notify(reason.notice());
    }
  }
  co_return opened;
}

// Unlike the daemon path, whose link hands over an initialize answer, this one connects a new
// client and must initialize it before sending the request. A failure at any step returns before
// the target is remembered.
dovek_async::Async<Opened> open_over_transport(std::shared_ptr<ChatHost> host,
                                               std::shared_ptr<dovek_app_server::server::Server> server,
                                               v1::Request request, ServerTarget target) {
  auto connect = dovek_daemon_link::session_transport::connect(std::move(server));
  auto connected = co_await std::move(connect);
  if (!connected) co_return Opened(std::unexpected(std::move(connected.error())));
  auto init = dovek_daemon_link::initialize(host->plugin_organization, connected->client);
  auto initialized = co_await std::move(init);
  if (!initialized) co_return Opened(std::unexpected(velmora_program::CliError(initialized.error().to_string())));
  auto send = connected->client.request(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) co_return Opened(std::unexpected(velmora_program::CliError(reply.error().to_string())));
  if (!opens_session(*reply)) co_return Opened(std::unexpected(velmora_program::CliError(std::string(kNotOpened))));
  host->remember_target(std::move(target));
  co_return Opened(OpenedSession{.client = std::move(connected->client),
                                 .notifications = std::move(connected->notifications),
                                 .initialized = std::move(*initialized),
                                 .reply = std::move(*reply)});
}

// There is no fallback: a daemon failure comes back as an error with the reason's text. The
// request is sent as given, without complete_request, so a caller who wants the host's folder
// filled in must do that first.
dovek_async::Async<Opened> open_on_target(std::shared_ptr<ChatHost> host, ServerTarget target, v1::Request request) {
  if (std::holds_alternative<DaemonTarget>(target)) {
    auto op = open_on_daemon(host, std::move(request));
    auto opened = co_await std::move(op);
    if (!opened) co_return Opened(std::unexpected(velmora_program::CliError(opened.error().text())));
    co_return Opened(std::move(*opened));
  }
  if (auto* desktop = std::get_if<desktop::DesktopTarget>(&target)) {
    // The request travels inside the target, replacing the one it held, so the target remembered
    // on success carries this newer request.
    desktop->open = std::move(request);
    auto op = desktop::attach_session(*desktop);
    auto attached = co_await std::move(op);
    if (!attached) co_return Opened(std::unexpected(std::move(attached.error())));
    host->remember_target(std::move(target));
    co_return Opened(OpenedSession{.client = std::move(attached->client),
                                   .notifications = std::move(attached->notifications),
                                   .initialized = std::move(attached->initialized),
                                   .reply = std::move(attached->reply)});
  }
  // The factory is not run here. If the server was taken out of the slot or never made, the
  // opening fails.
  auto server = host->terminal_server();
  if (!server) co_return Opened(std::unexpected(velmora_program::CliError(std::string(kTerminalServerGone))));
  auto op = open_over_transport(host, std::move(server), std::move(request), std::move(target));
  co_return co_await std::move(op);
}

// Works in two blocking steps with the hub made between them: first folder and memory, then the
// server. The order matters for cleanup, because a folder failure returns before there is a hub to
// shut down.
dovek_async::Async<std::expected<std::unique_ptr<TerminalServer>, velmora_program::CliError>> start_terminal_server(
    TerminalServerSettings settings, dovek_async::Executor blocking) {
  using Out = std::expected<std::unique_ptr<TerminalServer>, velmora_program::CliError>;
  namespace hub = dovek_app_server::hub;
  namespace memory = dovek_app_server::memory;
  namespace server = dovek_app_server::server;
  // Taken before the blocking work, so the hub's reaper is spawned on the executor this coroutine
  // runs on and not on the blocking one.
  auto ex = co_await dovek_async::current_executor();
  // The folder, its canonical form and the installation record are file work.
  struct Prepared {
    std::expected<dovek_app_server::workspace::Workspace, velmora_program::CliError> workspace;
    std::shared_ptr<memory::ServerMemory> memory;
  };
  // Capturing settings by reference works because the parameter lives in the coroutine's frame,
  // which stays suspended until the blocking step is done.
  auto prepare = dovek_async::run_blocking(blocking, [&settings]() -> Prepared {
    // The chat's own memory: its switches are the chat's, so edits of config.toml are not reread.
    const memory::Policy policy{
        .use = settings.memory.use, .generate = settings.memory.generate, .allowed = settings.memory.allowed};
    std::shared_ptr<memory::ServerMemory> shared_memory;
    // Both the runtime and the worker are needed; with either missing the pointer stays null and
    // the server is created without memory.
    if (settings.memory_runtime && settings.memory_worker)
      shared_memory = memory::ServerMemory::shared(policy, settings.paths, settings.memory_runtime,
                                                   memory::process_worker(settings.memory_worker));
    std::expected<std::filesystem::path, std::string> here;
    if (settings.current_dir) {
      here = settings.current_dir();
    } else {
      // The error_code form reports a deleted or unreadable working folder as a value instead of
      // throwing from the blocking step.
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) here = std::unexpected(ec.message());
      else here = cwd;
    }
    if (!here) return Prepared{std::unexpected(velmora_program::CliError(here.error())), shared_memory};
    auto ws = dovek_app_server::workspace::Workspace::fixed(*here);
    if (!ws)
      return Prepared{
          std::unexpected(velmora_program::CliError(std::string(kFolderUnopenable), {ws.error().message()})),
          shared_memory};
    return Prepared{std::move(*ws), shared_memory};
  });
  Prepared prepared = co_await std::move(prepare);
  if (!prepared.workspace) co_return Out(std::unexpected(std::move(prepared.workspace.error())));
  auto shared = hub::SessionHub::with_idle_timeout(hub::kIdleTimeout);
  hub::SessionHub::spawn_reaper(shared, ex);
  // Everything is captured by reference, again relying on the suspended frame. The workspace is
  // moved out of prepared, so this step can run only once.
  auto create = dovek_async::run_blocking(blocking, [&]() {
    return server::Server::create(
        settings.paths, *settings.config, settings.credentials,
        server::Origin{
            .name = server::ServerName::from(node_name()),
            .hub = shared,
            .memory = prepared.memory,
            .remote = false,
            .host_kind = 0,
            .runtime = settings.runtime,
            .workspace = std::move(*prepared.workspace),
            .visuals = dovek_app_server::visuals::canvas_libraries(dovek_env::Environment::capture()),
            .cloud_tasks = dovek_app_server::live::cloud_tasks::slots_maker(),
            .root_agents = std::make_shared<const dovek_session_store::root_agents::RootAgentStore>(settings.paths),
            .computer_eval = settings.computer_eval,
            // The chat draws at most a frame every 16 ms: what streams in between is read for it.
            .model_read_pace = dovek_client::frame_pace::read_at},
        blocking);
  });
  auto made = co_await std::move(create);
  // The hub and its reaper are already running at this point, so the hub is shut down and awaited
  // before the error is returned.
  if (!made) {
    auto stop = shared->shutdown();
    co_await std::move(stop);
    co_return Out(std::unexpected(velmora_program::CliError(made.error().to_string())));
  }
  // The hub goes along with the server, since shutdown_hub needs it later.
  co_return Out(std::make_unique<HubTerminalServer>(std::move(shared), std::move(*made)));
}

// Only packs its arguments for the resolver. paths, config and env are passed as pointers to the
// caller's objects, which must live through the call; command is null because the chat runs none.
std::expected<velmora_program::run_trust::Decision, velmora_program::CliError> workspace_trust(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, bool trust_flag,
    const dovek_env::Environment& env, bool stdout_is_terminal, velmora_program::run_trust::AskTrust ask) {
  return velmora_program::run_trust::resolve_workspace_trust({.paths = &paths,
                                                              .config = &config,
                                                              .command = nullptr,
                                                              .trust_flag = trust_flag,
                                                              .env = &env,
                                                              .stdout_is_terminal = stdout_is_terminal,
                                                              .ask = std::move(ask)});
}

std::expected<velmora_program::run_trust::Decision, velmora_program::CliError> workspace_trust(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, bool trust_flag,
    const dovek_env::Environment& env) {
  // isatty answers 1 for a terminal and 0 otherwise, so redirected output counts as no terminal.
  // The environment also decides whether the dialog may use colour.
  return workspace_trust(paths, config, trust_flag, env, /*stdout_is_terminal=*/::isatty(STDOUT_FILENO) == 1,
                         run_trust::terminal_trust_dialog(dovek_tui::custom_terminal::terminal::colour_allowed(env)));
}

}  // namespace dovek_chat::program::host
