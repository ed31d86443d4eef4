#include "dovek-mcp/client/client.h"

#include <fcntl.h>
#include <signal.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "async/operators.h"
#include "async/task.h"
#include "dovek-mcp/stdio_launch.h"
#include "dovek-tools/child_process.h"
#include "formats/record.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"

namespace dovek_mcp::client {

namespace asio = boost::asio;
namespace json = dovek_formats::json;
using dovek_async::Async;
using error::ServiceError;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "dovek_mcp::client";
constexpr std::string_view kProtocolVersion = "2025-11-25";
constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// Longer limits than this never fire: the deadline would not be representable.
constexpr uint64_t kMaxTimerSecs = uint64_t{1} << 32;

constexpr int64_t kMethodNotFound = -32601;

std::chrono::seconds limit(std::optional<uint64_t> v, uint64_t dflt) {
  uint64_t s = v.value_or(dflt);
  if (s == 0) s = 1;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<uint64_t>(s, INT64_MAX)));
}

// A write to a pipe whose reader died must fail with EPIPE, not end the program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string rpc_error_text(const RpcErrorObject& e) {
  return "JSON-RPC error " + std::to_string(e.code) + ": " + e.message;
}

}  // namespace

std::chrono::seconds startup_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
  return limit(cfg.startup_timeout_sec, kDefaultStartupTimeoutSec);
}
std::chrono::seconds tool_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
  return limit(cfg.tool_timeout_sec, kDefaultToolTimeoutSec);
}

// ---------------------------------------------------------------------------------------------
// The connection: newline-delimited JSON-RPC over the child's standard input and output.

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Pending {
    std::mutex mu;
    bool done = false;
    std::expected<json::Value, ServiceError> answer;
    std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  };

  Service(dovek_async::Executor ex, std::unique_ptr<dovek_tools::child_process::Child> child)
      : ex_(std::move(ex)), child_(std::move(child)), out_(ex_, child_->out.get()), in_(ex_, child_->in.get()) {}
  ~Service() {
    // The descriptors belong to the child's Fds.
    out_.release();
    in_.release();
  }

  void start() {
    auto self = shared_from_this();
    reader_.emplace(dovek_async::spawn(ex_, self->read_loop()));
    writer_.emplace(dovek_async::spawn(ex_, self->write_loop()));
  }

  std::pair<uint64_t, std::shared_ptr<Pending>> begin(std::string method, std::optional<json::Value> params) {
    auto p = std::make_shared<Pending>();
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        p->done = true;
        p->answer = std::unexpected(ServiceError{close_reason_});
        return {0, p};
      }
      id = next_id_++;
      pending_[id] = p;
      RpcMessage m;
      m.id = json::Value(id);
      m.method = std::move(method);
      m.params = std::move(params);
      outbox_.push_back(dovek_formats::to_json(m) + "\n");
    }
    outbox_waiters_->notify_all();
    return {id, p};
  }

  static Async<std::expected<json::Value, ServiceError>> await(std::shared_ptr<Pending> p) {
    std::function<bool()> ready = [p] {
      std::lock_guard lock(p->mu);
      return p->done;
    };
    auto op = dovek_async::wait_until(p->waiters, std::move(ready));
    co_await std::move(op);
    std::lock_guard lock(p->mu);
    co_return p->answer;
  }

  Async<std::expected<json::Value, ServiceError>> request(std::string method, std::optional<json::Value> params) {
    auto [id, p] = begin(std::move(method), std::move(params));
    auto op = await(p);
    co_return co_await std::move(op);
  }

  // Stops waiting for an answer; a late answer is dropped.
  void forget(uint64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }

  void notify(std::string method, std::optional<json::Value> params) {
    RpcMessage m;
    m.method = std::move(method);
    m.params = std::move(params);
    send(std::move(m));
  }

  // Ends the connection: every waiting request fails with `reason` and the server's process
  // group is killed. Later calls do nothing.
  void close(std::string reason) {
    std::map<uint64_t, std::shared_ptr<Pending>> pending;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_reason_ = reason;
      pending.swap(pending_);
      outbox_.clear();
    }
    for (auto& [id, p] : pending) finish(p, std::unexpected(ServiceError{reason}));
    outbox_waiters_->notify_all();
    if (reader_) reader_->abort();
    if (writer_) writer_->abort();
    child_->signal_group(SIGKILL);
  }

 private:
  static void finish(const std::shared_ptr<Pending>& p, std::expected<json::Value, ServiceError> answer) {
    {
      std::lock_guard lock(p->mu);
      if (p->done) return;
      p->done = true;
      p->answer = std::move(answer);
    }
    p->waiters->notify_all();
  }

  void send(RpcMessage m) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      outbox_.push_back(dovek_formats::to_json(m) + "\n");
    }
    outbox_waiters_->notify_all();
  }

  Async<void> read_loop() {
    auto self = shared_from_this();
    std::string buf;
    std::array<char, 8192> chunk;
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await out_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::operation_aborted) close("connection closed");
        co_return;
      }
      buf.append(chunk.data(), n);
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        on_line(std::string_view(buf).substr(start, nl - start));
      buf.erase(0, start);
      if (buf.size() > kMaxLineBytes) {
        close("message exceeds " + std::to_string(kMaxLineBytes) + " bytes");
        co_return;
      }
    }
  }

  Async<void> write_loop() {
    auto self = shared_from_this();
    for (;;) {
      std::function<bool()> ready = [this] {
        std::lock_guard lock(mu_);
        return closed_ || !outbox_.empty();
      };
      auto wait = dovek_async::wait_until(outbox_waiters_, std::move(ready));
      co_await std::move(wait);
      std::string line;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        line = std::move(outbox_.front());
        outbox_.pop_front();
      }
      boost::system::error_code ec;
      co_await asio::async_write(in_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::operation_aborted) close("connection closed");
        co_return;
      }
    }
  }

  void on_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto msg = dovek_formats::from_json<RpcMessage>(line);
    if (!msg) {
      dovek_log::debug(kTarget, "ignoring a line that is not a JSON-RPC message", {{"error", msg.error().message}});
      return;
    }
    if (msg->method) {
      if (!msg->id) return;  // a notification: nothing the client acts on
      // Requests from the server (sampling, roots, elicitation) are refused; ping is answered.
      RpcMessage reply;
      reply.id = msg->id;
      if (*msg->method == "ping") reply.result = json::Value(json::Object{});
      else reply.error = RpcErrorObject{kMethodNotFound, "Method not found", std::nullopt};
      send(std::move(reply));
      return;
    }
    if (!msg->id || msg->id->type() != json::Type::U64) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(msg->id->as_u64());
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    if (msg->error) finish(p, std::unexpected(ServiceError{rpc_error_text(*msg->error)}));
    else finish(p, msg->result ? std::move(*msg->result) : json::Value());
  }

  dovek_async::Executor ex_;
  std::unique_ptr<dovek_tools::child_process::Child> child_;
  asio::posix::stream_descriptor out_, in_;
  std::optional<dovek_async::TaskHandle<void>> reader_, writer_;
  std::mutex mu_;
  bool closed_ = false;
  std::string close_reason_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::deque<std::string> outbox_;
  std::shared_ptr<dovek_async::Waiters> outbox_waiters_ = std::make_shared<dovek_async::Waiters>();
};

// ---------------------------------------------------------------------------------------------
// Standard error of a stdio server, appended to its log file line by line.

namespace {

Async<void> forward_stderr(std::string server, dovek_fs::file::Fd err, std::filesystem::path log_path) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, err.get());
  auto log = dovek_fs::file::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!log)
    dovek_log::warn(kTarget, "cannot open the MCP server's log file",
                    {{"server", server}, {"error", log.error().message()}});
  std::string buf;
  std::array<char, 8192> chunk;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await sd.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) buf.append(chunk.data(), n);
    size_t end = ec ? buf.size() : buf.rfind('\n');
    if (end != std::string::npos && end > 0) {
      size_t take = ec ? end : end + 1;
      if (log) (void)dovek_fs::file::write_all(log->get(), std::string_view(buf).substr(0, take));
      buf.erase(0, take);
    }
    if (ec) break;
  }
  sd.release();
}

// Closes the connection when a failed or abandoned connect leaves.
struct CloseGuard {
  std::shared_ptr<Service> service;
  ~CloseGuard() {
    if (service) service->close("connection closed");
  }
};

Async<std::optional<ServiceError>> initialize(std::shared_ptr<Service> service) {
  json::Object info{{"name", json::Value("velmora")}, {"version", json::Value("0.1.0")}};
  json::Object params{{"protocolVersion", json::Value(kProtocolVersion)},
                      {"capabilities", json::Value(json::Object{})},
                      {"clientInfo", json::Value(std::move(info))}};
  auto op = service->request("initialize", json::Value(std::move(params)));
  auto r = co_await std::move(op);
  if (!r) co_return r.error();
  if (!r->is_object()) co_return ServiceError{"the initialize result is not an object"};
  service->notify("notifications/initialized", std::nullopt);
  co_return std::nullopt;
}

Async<std::expected<std::vector<Tool>, ServiceError>> list_all_tools(std::shared_ptr<Service> service) {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  for (;;) {
    std::optional<json::Value> params;
    if (cursor) params = json::Value(json::Object{{"cursor", json::Value(*cursor)}});
    auto op = service->request("tools/list", std::move(params));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    auto page = dovek_formats::from_value<ListToolsResult>(*r);
    if (!page) co_return std::unexpected(ServiceError{"invalid tools/list result: " + page.error().to_string()});
    for (auto& t : page->tools) tools.push_back(std::move(t));
    if (!page->next_cursor) co_return tools;
    cursor = std::move(page->next_cursor);
  }
}

// Runs `op` against a deadline `secs` from now; none when the deadline came first.
template <class T>
Async<std::optional<T>> within(std::chrono::seconds secs, Async<T> op) {
  if (static_cast<uint64_t>(secs.count()) >= kMaxTimerSecs) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, secs);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto race = std::move(op) || std::move(wait);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

RmcpClient::RmcpClient(std::string server, std::chrono::seconds tool_timeout, std::shared_ptr<Service> service)
    : server_(std::move(server)), tool_timeout_(tool_timeout), service_(std::move(service)) {}

RmcpClient::~RmcpClient() { service_->close("connection closed"); }

void RmcpClient::shutdown() {
  if (shutdown_.exchange(true)) return;
  service_->close("connection closed");
  dovek_log::debug(kTarget, "MCP client shutdown signalled", {{"server", server_}});
}

Async<std::expected<Connected, McpError>> connect(std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg,
                                                  std::filesystem::path log_dir, std::filesystem::path cwd,
                                                  dovek_env::Environment program_env) {
  using dovek_config::mcp::BuiltinBrowserServer;
  using dovek_config::mcp::McpServerSource;
  using dovek_config::mcp::ResolvedMcpTransport;
  auto fail = [&](McpError e) -> std::expected<Connected, McpError> { return std::unexpected(std::move(e)); };
  const auto* builtin = std::get_if<McpServerSource::Builtin>(&cfg.source.value);
  const auto* stdio = std::get_if<ResolvedMcpTransport::Stdio>(&cfg.transport.value);

  if (builtin && builtin->kind == BuiltinBrowserServer::Chrome) {
    if (!stdio) co_return fail(McpError::Handshake{server, "managed desktop engines require stdio"});
    co_return fail(McpError::Handshake{server, "managed MCP server processes are not available in this build"});
  }
  if (auto ok = dovek_fs::path::validate_path_component(server, "mcp server name"); !ok)
    co_return fail(McpError::InvalidName{server, ok.error().message()});
  if (server == "playwright" && builtin && builtin->kind == BuiltinBrowserServer::Playwright)
    co_return fail(McpError::Handshake{server, "the built-in browser runtime is not available in this build"});
  auto startup = startup_timeout(cfg);
  auto tools_limit = tool_timeout(cfg);
  if (!stdio)
    co_return fail(McpError::Handshake{server, "the streamable HTTP transport is not available in this build"});

  std::error_code fs_ec;
  std::filesystem::path log_path = log_dir / (server + ".log");
  if (log_path.has_parent_path()) std::filesystem::create_directories(log_path.parent_path(), fs_ec);
  if (fs_ec) co_return fail(McpError::Spawn{server, dovek_fs::io::IoError::from_errno(fs_ec.value())});

  auto command = stdio_launch::build_command(stdio->command, stdio->args, stdio->env, cwd, program_env);
  if (!command) co_return fail(McpError::Spawn{server, command.error()});

  ignore_sigpipe();
  dovek_tools::child_process::Spec spec;
  spec.program = command->program;
  spec.args = command->args;
  spec.cwd = command->cwd;
  spec.stdin_pipe = true;
  spec.new_process_group = true;
  for (const auto& [k, v] : command->env) spec.env.push_back(k + "=" + v);
  auto child = dovek_tools::child_process::spawn(spec);
  if (!child) co_return fail(McpError::Spawn{server, child.error()});

  auto ex = co_await asio::this_coro::executor;
  dovek_fs::file::Fd err = std::move((*child)->err);
  auto service = std::make_shared<Service>(ex, std::move(*child));
  CloseGuard guard{service};
  if (err) dovek_async::spawn(ex, forward_stderr(server, std::move(err), log_path));
  service->start();

  auto init = within(startup, initialize(service));
  auto init_r = co_await std::move(init);
  if (!init_r)
    co_return fail(McpError::Handshake{server, "initialize timed out after " + std::to_string(startup.count()) + "s"});
  if (*init_r) co_return fail(error::map_initialize_error(server, **init_r));

  auto listing = within(startup, list_all_tools(service));
  auto list_r = co_await std::move(listing);
  if (!list_r)
    co_return fail(McpError::Handshake{server, "tools/list timed out after " + std::to_string(startup.count()) + "s"});
  if (!*list_r) co_return fail(error::map_handshake_error(server, "tools/list", list_r->error()));

  guard.service.reset();
  auto client = std::make_shared<RmcpClient>(server, tools_limit, std::move(service));
  co_return Connected{std::move(client), std::move(**list_r)};
}

std::optional<json::Value> arg_object(json::Value args) {
  if (args.is_null()) return std::nullopt;
  if (args.is_object()) {
    if (args.as_object().empty()) return std::nullopt;
    return args;
  }
  return json::Value(json::Object{{"value", std::move(args)}});
}

Async<std::expected<json::Value, McpError>> send_tool_call(std::chrono::seconds timeout,
                                                           std::shared_ptr<RmcpClient> client, std::string tool,
                                                           json::Value args,
                                                           dovek_execution_contracts::cancel::CancelToken cancel) {
  using R = std::expected<json::Value, McpError>;
  const std::string& server = client->server();
  if (client->is_shut_down()) co_return R(std::unexpect, McpError::Closed{server});
  json::Object params{{"name", json::Value(tool)}};
  if (auto a = arg_object(std::move(args))) params.emplace("arguments", std::move(*a));
  auto service = client->service_;
  auto [id, pending] = service->begin("tools/call", json::Value(std::move(params)));

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::min<std::chrono::seconds>(timeout, std::chrono::seconds(kMaxTimerSecs)));
  auto answer = Service::await(pending);
  auto cancelled = cancel.cancelled();
  auto wait = timer.async_wait(asio::use_awaitable);
  auto race = std::move(answer) || std::move(cancelled) || std::move(wait);
  auto r = co_await std::move(race);
  if (r.index() == 0) {
    auto& got = std::get<0>(r);
    if (!got) co_return R(std::unexpect, error::map_call_error(server, tool, got.error()));
    co_return R(std::move(*got));
  }
  // The server may still be working: tell it the answer is no longer wanted.
  service->forget(id);
  bool was_cancelled = r.index() == 1;
  service->notify("notifications/cancelled",
                  json::Value(json::Object{
                      {"requestId", json::Value(id)},
                      {"reason", json::Value(was_cancelled ? "the call was cancelled" : "the call timed out")}}));
  if (was_cancelled) co_return R(std::unexpect, McpError::Cancelled{server, tool});
  co_return R(std::unexpect, McpError::Timeout{server, tool, static_cast<uint64_t>(timeout.count())});
}

}  // namespace dovek_mcp::client
