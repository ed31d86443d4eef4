/*
 * Turns a resolved server configuration into a live MCP connection and ends that connection again.
 * The `connect` overloads and `require_stdio_for_managed` only choose a process mode;
 * `connect_server` does the work, over HTTP or over the pipes of a child process. Either way it
 * builds a `Service`, starts it, and runs the handshake, which yields the tool list. Until the
 * handshake succeeds a guard owns the duty to close the service; afterwards that duty passes to
 * the `RmcpClient`, through `shutdown` or its destructor. File system work and process starts are
 * sent to the blocking pool so that they do not hold the loop.
 */
#include "dovek-mcp/client/client.h"

#include <stdexcept>

#include "async/loop.h"
#include "async/race.h"
#include "async/task.h"
#include "child-rpc/launch.h"
#include "dovek-mcp/async_lock.h"
#include "dovek-mcp/browser_artifacts.h"
#include "dovek-mcp/client/handshake.h"
#include "dovek-mcp/client/http_link.h"
#include "dovek-mcp/client/pipe_link.h"
#include "dovek-mcp/client/service.h"
#include "dovek-mcp/client/stderr.h"
#include "dovek-mcp/managed_stderr.h"
#include "dovek-mcp/managed_stdio.h"
#include "dovek-mcp/operation_races.h"
#include "dovek-mcp/stdio_launch.h"
#include "formats/url.h"
#include "fs/path.h"
#include "log/log.h"
#include "process/child.h"
#include "text/ascii.h"

namespace dovek_mcp::client {

namespace json = dovek_formats::json;
using dovek_async::Async;
using error::ServiceError;

namespace {

constexpr std::string_view kTarget = "dovek_mcp::client";

// A configured number of seconds past the longest wait that ends is held to it: it then never
// ends, where the seconds themselves would overflow on their way to the timer's finer units and
// fire at once.
std::chrono::seconds limit(std::optional<uint64_t> v, uint64_t dflt) {
  // For the startup limit an absent value gives 5 s, 0 gives 1 s and 30 stays 30. The minimum is
  // taken while the number is still unsigned, so UINT64_MAX becomes the longest wait instead of
  // turning negative in the cast.
  uint64_t s = v.value_or(dflt);
  if (s == 0) s = 1;
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::min<uint64_t>(s, static_cast<uint64_t>(race::kLongestWait.count()))));
}

// Closes the connection when a failed or abandoned connect leaves.
struct CloseGuard {
  // Success is signalled by resetting this pointer, after which the destructor does nothing.
  std::shared_ptr<Service> service;
  ~CloseGuard() {
    if (service) service->close("connection closed");
  }
};

// Loopback hosts, to which plain http leaves this machine never: the address as the URL parser
// reads it (0x7f000001 is 127.0.0.1), so that a name that merely begins with "127." is none.
bool loopback_http(std::string_view url) {
  // A URL that does not parse or has no host counts as remote, which is the stricter answer for
  // the token check in `connect_server`.
  auto parsed = dovek_formats::Url::parse(url);
  if (!parsed || !parsed->host()) return false;
  const std::string& host = *parsed->host();
  if (parsed->host_kind() == dovek_formats::HostKind::Ipv4) return host.starts_with("127.");
  if (parsed->host_kind() == dovek_formats::HostKind::Ipv6) return host == "[::1]";
  // The whole host must match, so "localhost.example.com" is not loopback.
  return host == "localhost";
}

bool plain_http(std::string_view url) { return dovek_text::istarts_with_ascii(url, "http://"); }

// The code's number is read as an errno value, so the caller must pass an error that came from the
// system, as `create_directories` gives.
[[nodiscard]] McpError spawn_error(const std::string& server, std::error_code ec) {
  return McpError::Spawn{server, dovek_fs::io::IoError::from_errno(ec.value())};
}

}  // namespace

std::chrono::seconds startup_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
  return limit(cfg.startup_timeout_sec, kDefaultStartupTimeoutSec);
}
std::chrono::seconds tool_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
  return limit(cfg.tool_timeout_sec, kDefaultToolTimeoutSec);
}

RmcpClient::RmcpClient(std::string server, std::chrono::seconds tool_timeout, std::shared_ptr<Service> service,
                       std::shared_ptr<managed_stdio::ManagedProcess> managed,
                       std::shared_ptr<browser_artifacts::BrowserArtifacts> artifacts)
    : managed_(std::move(managed)),
      server_(std::move(server)),
      artifacts_(std::move(artifacts)),
      tool_timeout_(tool_timeout),
      service_(std::move(service)) {
  // A plain client has no lock at all: `call_lock_` stays null, and code that takes it must test
  // for that first.
  if (managed_) call_lock_ = AsyncLock::create();
}

RmcpClient::~RmcpClient() {
  // This runs even after `shutdown()`, so both the close and the stop request can arrive twice.
  // `service_` is used without a check here and elsewhere, so a client must be built with a
  // service.
  service_->close("connection closed");
  if (managed_) managed_->start_stop();
}

bool RmcpClient::is_usable() const {
  // The answer holds only for the moment it is taken, as the server may go away right after. A
  // plain client has no process to ask, so a closed connection is its only sign of a dead server.
  if (is_shut_down() || service_->is_closed()) return false;
  return !managed_ || !managed_->has_exited();
}

void RmcpClient::shutdown() {
  // The exchange returns the old value, so when several threads call at once exactly one of them
  // sees false and goes on.
  if (shutdown_.exchange(true)) return;
  if (managed_) managed_->start_stop();
  service_->close("connection closed");
  dovek_log::debug(kTarget, "MCP client shutdown signalled", {{"server", server_}});
}

Async<std::expected<Connected, McpError>> connect(std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg,
                                                  ConnectContext ctx) {
  using dovek_config::mcp::BuiltinBrowserServer;
  using dovek_config::mcp::McpServerSource;
  // This points into `cfg`, so `kind` must be read before `cfg` is moved into the next call.
  const auto* builtin = std::get_if<McpServerSource::Builtin>(&cfg.source.value);
  if (builtin && builtin->kind == BuiltinBrowserServer::Chrome) {
    auto op = require_stdio_for_managed(std::move(server), std::move(cfg), std::move(ctx), /*graceful=*/false);
    co_return co_await std::move(op);
  }
  auto op = connect_server(std::move(server), std::move(cfg), std::move(ctx), ProcessMode::Plain);
  co_return co_await std::move(op);
}

Async<std::expected<Connected, McpError>> connect(std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg,
                                                  std::filesystem::path log_dir, std::filesystem::path cwd,
                                                  dovek_env::Environment program_env, dovek_async::Executor blocking) {
  ConnectContext ctx{std::move(log_dir), std::move(cwd), std::move(program_env),
                     std::make_shared<const dovek_async::Executor>(blocking)};
  auto op = connect(std::move(server), std::move(cfg), std::move(ctx));
  co_return co_await std::move(op);
}

Async<std::expected<Connected, McpError>> require_stdio_for_managed(std::string server,
                                                                    dovek_config::mcp::ResolvedMcpServerConfig cfg,
                                                                    ConnectContext ctx, bool graceful) {
  using dovek_config::mcp::ResolvedMcpTransport;
  // Without this test an HTTP configuration would take the HTTP branch of `connect_server`, which
  // never looks at the mode, and give a client with no managed process behind it.
  if (!std::holds_alternative<ResolvedMcpTransport::Stdio>(cfg.transport.value))
    co_return std::unexpected(McpError::Handshake{server, "managed desktop engines require stdio"});
  auto op = connect_server(std::move(server), std::move(cfg), std::move(ctx),
                           graceful ? ProcessMode::ManagedGracefulStop : ProcessMode::ManagedForcedStop);
  co_return co_await std::move(op);
}

Async<std::expected<Connected, McpError>> connect_server(std::string server,
                                                         dovek_config::mcp::ResolvedMcpServerConfig cfg,
                                                         ConnectContext ctx, ProcessMode mode) {
  using dovek_config::mcp::ResolvedMcpTransport;
  auto fail = [&](McpError e) -> std::expected<Connected, McpError> { return std::unexpected(std::move(e)); };

  // The name comes first because it later becomes a file name, `<server>.log`: a name such as
  // "a.b" is refused before any folder, log or process is made.
  if (auto ok = dovek_fs::path::validate_path_component(server, "mcp server name"); !ok)
    co_return fail(McpError::InvalidName{server, ok.error().message()});
  if (browser_artifacts::is_builtin_browser(server, cfg)) {
    auto ready = browser_artifacts::probe_builtin(cfg, ctx.cwd, ctx.program_env, *ctx.blocking);
    auto r = co_await std::move(ready);
    if (!r) co_return fail(McpError::Handshake{server, r.error()});
  }
  auto startup = startup_timeout(cfg);
  auto tools_limit = tool_timeout(cfg);
  auto ex = co_await dovek_async::current_executor();

  if (const auto* http = std::get_if<ResolvedMcpTransport::StreamableHttp>(&cfg.transport.value)) {
    if (http->bearer_token && plain_http(http->url) && !loopback_http(http->url)) {
      // A token this program obtained travels only over https or to this machine; one the user
      // wrote into the configuration is sent as configured.
      if (http->oauth)
        co_return fail(McpError::Handshake{
            server, "refusing to send an OAuth access token over plain http to a non-loopback address; use https"});
      dovek_log::warn(kTarget, "MCP bearer token sent over plain http", {{"server", server}, {"url", http->url}});
    }
    // Headers are checked before the service exists, so a value such as "a\nb" fails the connect
    // with nothing to close.
    auto headers = header_list(http->headers);
    if (!headers) co_return fail(McpError::Handshake{server, headers.error()});
    // The exchanges run on the caller's loop, or on one of the runtime's for a caller on a
    // thread's own event loop (a turn of `exec`), which ends with its task and would keep the
    // thread while an exchange waits.
    auto loop = dovek_async::loop_of(ex).or_else([&] { return dovek_async::runtime_loop(*ctx.blocking); });
    // A missing loop is a mistake in how the host program is set up, not a failure of the server,
    // so it is thrown and not returned as an `McpError`.
    if (!loop) throw std::logic_error("an MCP server over HTTP needs a loop of the runtime");
    auto service = std::make_shared<Service>(
        http_link(*loop, HttpLinkSettings{http->url, http->bearer_token, std::move(*headers), startup}));
    CloseGuard guard{service};
    service->start();
    auto op = handshake(server, service, startup, /*remote=*/true);
    auto tools = co_await std::move(op);
    if (!tools) co_return fail(std::move(tools.error()));
    // The guard must let go before the return, or its destructor would close the connection just
    // handed to the caller.
    guard.service.reset();
    co_return Connected{std::make_shared<RmcpClient>(server, tools_limit, std::move(service)), std::move(*tools)};
  }

  // A reference into `cfg`, which lives in this coroutine's frame; `cfg` must therefore not be
  // moved from below.
  const auto& stdio = std::get<ResolvedMcpTransport::Stdio>(cfg.transport.value);
  std::filesystem::path log_path = ctx.log_dir / (server + ".log");
  // The log's folder is made on the blocking pool, as the log's open and writes are.
  auto making = dovek_async::run_blocking(*ctx.blocking, [folder = log_path.parent_path()] {
    // The error code overload reports failure as a value, and a folder that already exists is no
    // error.
    std::error_code ec;
    // The folder is empty when `log_dir` is: the log is then a bare relative file name and there
    // is nothing to make.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    return ec;
  });
  if (auto fs_ec = co_await std::move(making); fs_ec) co_return fail(spawn_error(server, fs_ec));

  auto making_artifacts = browser_artifacts::BrowserArtifacts::for_builtin(server, cfg, ctx.cwd, *ctx.blocking);
  auto artifacts = co_await std::move(making_artifacts);
  // There are two layers here: a failed outer result ends the connect, while a null pointer inside
  // it means no artifacts, and the arguments stay as configured.
  if (!artifacts) co_return fail(McpError::Spawn{server, artifacts.error()});
  std::vector<std::string> args = stdio.args;
  if (*artifacts) args = (*artifacts)->append_launch_args(std::move(args));

  auto building =
      stdio_launch::build_command(*ctx.blocking, stdio.command, std::move(args), stdio.env, ctx.cwd, ctx.program_env);
  auto command = co_await std::move(building);
  if (!command) co_return fail(McpError::Spawn{server, command.error()});

  // The child is started on the blocking pool, as its program's search was: the start looks the
  // program and the working folder up in the file system. Its pipes are registered here.
  std::shared_ptr<Service> service;
  std::shared_ptr<managed_stdio::ManagedProcess> managed;
  if (mode == ProcessMode::Plain) {
    auto launching = dovek_async::run_blocking(
        *ctx.blocking, [spec = stdio_launch::process_spec(*command)] { return dovek_child_rpc::launch(spec); });
    auto child = co_await std::move(launching);
    if (!child) co_return fail(McpError::Spawn{server, child.error()});
    // Shared ownership lets the `on_close` callback keep the child alive after this coroutine has
    // returned; its pipes are moved out separately.
    std::shared_ptr<dovek_process::Child> owned(std::move(*child));
    // Forwarding begins before the handshake, so what a server prints while failing to start still
    // reaches its log.
    if (owned->err) spawn_stderr_forwarder(ex, *ctx.blocking, server, std::move(owned->err), log_path);
    PipeLinkOptions opts;
    // The client gets no process handle in plain mode, so this callback is what ties the child's
    // end to the link's. The signal goes to the group, which also reaches helpers the server
    // started in it.
    opts.on_close = [owned] { owned->signal_group(SIGKILL); };
    service = std::make_shared<Service>(pipe_link(ex, std::move(owned->in), std::move(owned->out), std::move(opts)));
  } else {
    auto spawning =
        dovek_async::run_blocking(*ctx.blocking, [&command, graceful = mode == ProcessMode::ManagedGracefulStop] {
          return managed_stdio::ManagedProcess::spawn(*command, graceful);
        });
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return fail(McpError::Spawn{server, spawned.error()});
    managed = spawned->process;
    if (spawned->stderr_reader)
      dovek_async::spawn(ex,
                         managed_stderr::forward(*ctx.blocking, log_path, std::move(*spawned->stderr_reader), server));
    PipeLinkOptions opts;
    opts.strict = true;
    // The callback holds only the cancel token, not `managed`, so the link does not prolong the
    // life of the process object.
    opts.on_end = [cancel = managed->transport_cancel()] { cancel.cancel(); };
    service = std::make_shared<Service>(
        pipe_link(ex, std::move(spawned->stdin_writer), std::move(spawned->stdout_reader), std::move(opts)));
  }
  // Declared after `managed` and `artifacts`, the guard is destroyed before them: on a failed
  // handshake the connection closes first, then this frame gives up its hold on the others.
  CloseGuard guard{service};
  service->start();
  auto op = handshake(server, service, startup, /*remote=*/false);
  auto tools = co_await std::move(op);
  if (!tools) co_return fail(std::move(tools.error()));
  guard.service.reset();
  // Until now the frame owned the artifacts, so an earlier failure releases them. A null pointer
  // stays null through the conversion.
  std::shared_ptr<browser_artifacts::BrowserArtifacts> shared_artifacts(std::move(*artifacts));
  // In plain mode `managed` is null here, which makes the client skip its call lock and its
  // process checks.
  auto client = std::make_shared<RmcpClient>(server, tools_limit, std::move(service), std::move(managed),
                                             std::move(shared_artifacts));
  co_return Connected{std::move(client), std::move(*tools)};
}

}  // namespace dovek_mcp::client
