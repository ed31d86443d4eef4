/*
 * Sends one tool call and waits for its answer, for cancellation or for the time limit, whichever
 * comes first. If the client has an artifact folder, file names in the arguments become paths in
 * it before sending, and the same prepared call later rewrites the references in the answer. A
 * refused file name comes back as a tool result marked as an error, without a request.
 */
#include "dovek-mcp/browser_artifacts.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/client/service.h"
#include "dovek-mcp/operation_races.h"

namespace dovek_mcp::client {

namespace json = dovek_formats::json;
using dovek_async::Async;

// Arguments have to be sent as an object, so any other value is wrapped: 5 becomes {"value": 5}.
// Null and {} give nothing, and the request then has no "arguments" member.
std::optional<json::Value> arg_object(json::Value args) {
  if (args.is_null()) return std::nullopt;
  if (args.is_object()) {
    if (args.as_object().empty()) return std::nullopt;
    return args;
  }
  return json::Value(json::Object{{"value", std::move(args)}});
}

Async<CallResult> send_tool_call(std::chrono::milliseconds timeout, std::shared_ptr<RmcpClient> client,
                                 std::string tool, json::Value args,
                                 dovek_execution_contracts::cancel::CancelToken cancel) {
  const std::string& server = client->server();
  if (client->is_shut_down()) co_return CallResult(std::unexpect, McpError::Closed{server});
  std::optional<browser_artifacts::PreparedCall> prepared;
  if (const auto& artifacts = client->artifacts()) {
    auto p = artifacts->prepare_call(std::move(args));
    if (!p) co_return browser_artifacts::refusal_result();
    // Copied, not moved, because the prepared call is kept whole for rewriting the result.
    args = p->arguments;
    prepared = std::move(*p);
  }
  json::Object params{{"name", json::Value(tool)}};
  if (auto a = arg_object(std::move(args))) params.emplace("arguments", std::move(*a));
  auto service = client->service_;
  auto [id, pending] = service->begin("tools/call", json::Value(std::move(params)));

  std::optional<Service::Answer> got;
  // The winner is the position in this list: 0 for the answer, 1 for cancellation, 2 for the time
  // limit. `got` is filled only in the first case.
  auto race_op =
      race::first(race::into(Service::await(std::move(pending)), got), cancel.cancelled(), race::sleep(timeout));
  size_t winner = co_await std::move(race_op);
  if (winner == 0) {
    if (!*got) co_return CallResult(std::unexpect, error::map_call_error(server, tool, got->error()));
    if (auto why = not_a_tool_result(**got)) co_return CallResult(std::unexpect, McpError::Rpc{server, tool, *why});
    if (prepared) client->artifacts()->rewrite_result(**got, *prepared);
    co_return CallResult(std::move(**got));
  }
  // The call is abandoned: its late answer is dropped, and the server is told nothing more.
  service->forget(id);
  const bool was_cancelled = winner == 1;
  if (was_cancelled) co_return CallResult(std::unexpect, McpError::Cancelled{server, tool});
  // The limit is reported in whole seconds, cut off and not rounded: 1500 ms is reported as 1.
  co_return CallResult(
      std::unexpect,
      McpError::Timeout{server, tool,
                        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())});
}

}  // namespace dovek_mcp::client
