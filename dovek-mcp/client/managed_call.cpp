#include "async/operators.h"
#include "async/task.h"
#include "dovek-mcp/async_lock.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/managed_stdio.h"

namespace dovek_mcp::client {

namespace asio = boost::asio;
namespace json = dovek_formats::json;
using dovek_async::Async;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// How long a torn-down managed server may take to be reaped before the call gives up on it.
constexpr auto kCleanupWait = std::chrono::seconds(8);
}  // namespace

namespace {

// A call abandoned while it holds the lock shuts the client down first: nothing is known of the
// server's state then.
struct Abandon {
  std::shared_ptr<RmcpClient> client;
  bool armed = false;
  ~Abandon() {
    if (armed) client->shutdown();
  }
};

}  // namespace

Async<CallResult> RmcpClient::call_tool(std::shared_ptr<RmcpClient> client, std::string tool, json::Value args,
                                        dovek_execution_contracts::cancel::CancelToken cancel) {
  if (!client->managed_) {
    auto op = send_tool_call(client->tool_timeout_, client, std::move(tool), std::move(args), std::move(cancel));
    co_return co_await std::move(op);
  }
  const std::string server = client->server_;
  auto turn = client->call_lock_->enter();
  // The token is examined before the lock: a cancelled token wins even when the lock is free.
  if (!cancel.is_cancelled() && !turn.held()) {
    auto race = turn.acquire() || cancel.cancelled();
    co_await std::move(race);
  }
  if (cancel.is_cancelled()) co_return CallResult(std::unexpect, McpError::Cancelled{server, tool});
  Abandon abandon{client, true};

  auto op = send_tool_call(client->tool_timeout_, client, tool, std::move(args), cancel);
  auto result = co_await std::move(op);
  if (result && !cancel.is_cancelled()) {
    abandon.armed = false;
    co_return result;
  }
  client->shutdown();
  auto managed = client->managed_;
  managed->start_stop();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kCleanupWait);
  auto wait = managed->stopped().wait() || timer.async_wait(asio::use_awaitable);
  auto cleanup = co_await std::move(wait);
  abandon.armed = false;
  if (cleanup.index() == 1)
    co_return CallResult(std::unexpect, McpError::Shutdown{server, "cleanup timed out; reaper retains ownership"});
  const auto& outcome = std::get<0>(cleanup);
  if (!outcome) co_return CallResult(std::unexpect, McpError::Shutdown{server, "cleanup completion channel closed"});
  if (!*outcome) co_return CallResult(std::unexpect, McpError::Shutdown{server, outcome->error()});
  if (!result) {
    if (result.error().is<McpError::Closed>()) co_return result;
    co_return CallResult(std::unexpect, McpError::ManagedInterrupted{server, tool, result.error().message()});
  }
  co_return CallResult(std::unexpect, McpError::ManagedInterrupted{server, tool, "cancelled after response"});
}

}  // namespace dovek_mcp::client
