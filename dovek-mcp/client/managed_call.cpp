#include "dovek-mcp/async_lock.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/managed_stdio.h"
#include "dovek-mcp/operation_races.h"

namespace dovek_mcp::client {

namespace json = dovek_formats::json;
using dovek_async::Async;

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
                                        dovek_execution_contracts::cancel::CancelToken cancel,
                                        std::optional<std::chrono::milliseconds> timeout) {
  const std::chrono::milliseconds limit = timeout.value_or(client->tool_timeout_);
  if (!client->managed_) {
    auto op = send_tool_call(limit, client, std::move(tool), std::move(args), std::move(cancel));
    co_return co_await std::move(op);
  }
  const std::string server = client->server_;
  auto turn = client->call_lock_->enter();
  // The token is examined before the lock: a cancelled token wins even when the lock is free.
  if (!cancel.is_cancelled() && !turn.held()) {
    auto r = race::first(turn.acquire(), cancel.cancelled());
    co_await std::move(r);
  }
  if (cancel.is_cancelled()) co_return CallResult(std::unexpect, McpError::Cancelled{server, tool});
  Abandon abandon{client, true};

  auto op = send_tool_call(limit, client, tool, std::move(args), cancel);
  auto result = co_await std::move(op);
  if (result && !cancel.is_cancelled()) {
    abandon.armed = false;
    co_return result;
  }
  client->shutdown();
  auto managed = client->managed_;
  managed->start_stop();
  std::optional<std::optional<managed_stdio::StopOutcome>> cleanup;
  auto wait = race::first(race::into(managed->stopped().wait(), cleanup), race::sleep(kCleanupWait));
  size_t winner = co_await std::move(wait);
  abandon.armed = false;
  if (winner == 1)
    co_return CallResult(std::unexpect, McpError::Shutdown{server, "cleanup timed out; reaper retains ownership"});
  const auto& outcome = *cleanup;
  if (!outcome) co_return CallResult(std::unexpect, McpError::Shutdown{server, "cleanup completion channel closed"});
  if (!*outcome) co_return CallResult(std::unexpect, McpError::Shutdown{server, outcome->error()});
  if (!result) {
    if (result.error().is<McpError::Closed>()) co_return result;
    co_return CallResult(std::unexpect, McpError::ManagedInterrupted{server, tool, result.error().message()});
  }
  co_return CallResult(std::unexpect, McpError::ManagedInterrupted{server, tool, "cancelled after response"});
}

}  // namespace dovek_mcp::client
