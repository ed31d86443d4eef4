/*
 * Splits streamed chat chunks into ordered events, and sends the small request that warms the
 * gateway's prompt cache. Both event functions share emit_events, which moves strings out of the
 * chunk. For warming, spawn_cache_warm wraps run_cache_warm in a task; that checks the vendor and
 * the URL, encodes warm_cache_request and sends it, with each logged outcome at debug level.
 * request_tools builds the tool list for the warm-up too, so that it matches what the session's
 * requests carry.
 */
#include "dovek-core/gateway/chat.h"

#include <algorithm>

#include "async/task.h"
#include "dovek-core/api_http.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/goal.h"
#include "dovek-core/providers.h"
#include "log/log.h"
#include "text/charset.h"

namespace dovek_core::gateway::chat {

namespace {
constexpr std::string_view kTarget = "dovek_core::gateway::chat";
}  // namespace

namespace {

// Moves the chunk's parts out into `out`, in the order events_from_chunk gives.
template <class Out>
void emit_events(wire::ChatChunk& chunk, Out& out) {
  // Only the first choice is read. A chunk without choices may still carry usage, which is why
  // that is handled outside this block.
  if (!chunk.choices.empty()) {
    auto& choice = chunk.choices.front();
    auto& delta = choice.delta;
    // Texts are built in place: every delta of a stream comes this way.
    if (delta.reasoning_content && !delta.reasoning_content->empty())
      out.emplace_back().value.template emplace<ChatChunkEvent::Reasoning>(std::move(*delta.reasoning_content));
    if (delta.reasoning_meta) out.push_back({std::move(*delta.reasoning_meta)});
    if (delta.content && !delta.content->empty())
      out.emplace_back().value.template emplace<ChatChunkEvent::Text>(std::move(*delta.content));
    if (delta.tool_calls) {
      for (auto& call : *delta.tool_calls) {
        // A call without a function part still yields a fragment, holding its index and perhaps an
        // id. Absent parts stay nullopt, distinct from empty strings.
        ToolCallFragment fragment{call.index, std::move(call.id), std::nullopt, std::nullopt};
        if (call.function) {
          fragment.name = std::move(call.function->name);
          fragment.arguments = std::move(call.function->arguments);
        }
        out.push_back({std::move(fragment)});
      }
    }
    // Comes after the choice's other parts, so a reader that stops at the finish has already had
    // this chunk's text and tool fragments, though not its usage.
    if (choice.finish_reason) out.push_back({FinishEvent{std::move(*choice.finish_reason), chunk.serving_mode}});
  }
  if (chunk.usage) out.push_back({std::move(*chunk.usage)});
}

}  // namespace

std::vector<ChatChunkEvent> events_from_chunk(wire::ChatChunk chunk) {
  std::vector<ChatChunkEvent> events;
  emit_events(chunk, events);
  return events;
}

// Leaves the chunk's strings moved from; the caller must not read them afterwards.
// events_from_chunk avoids this by taking its own chunk.
void append_events(wire::ChatChunk& chunk, std::vector<ChatChunkEvent>& out) { emit_events(chunk, out); }

std::vector<wire::ToolDefinition> request_tools(const std::vector<wire::ToolDefinition>& tools, bool plan_mode,
                                                bool side_conversation) {
  std::vector<wire::ToolDefinition> defs = side_conversation ? tools : goal::with_goal_tool_definitions(tools);
  // Runs after the goal tools are added and keeps the order of what remains, so a sorted list
  // stays sorted. In plan mode "update_plan" goes and "propose_plan" stays.
  std::erase_if(defs, [&](const wire::ToolDefinition& d) {
    return (plan_mode && d.name == "update_plan") || (!plan_mode && d.name == "propose_plan");
  });
  return defs;
}

ChatRequest warm_cache_request(const CachePrefix& prefix, const std::vector<wire::ToolDefinition>& tools) {
  ChatRequest request;
  request.model = prefix.model;
  request.serving_mode = prefix.serving_mode;
  // Three is the most there can be: two system messages and the user's.
  request.messages.reserve(3);
  if (prefix.system_prompt) request.messages.push_back({"system", *prefix.system_prompt, std::nullopt, std::nullopt});
  if (prefix.system_supplement)
    request.messages.push_back({"system", *prefix.system_supplement, std::nullopt, std::nullopt});
  request.messages.push_back({"user", std::string("warm"), std::nullopt, std::nullopt});
  // A warm-up is never a side conversation's: it gets none.
  request.tools = request_tools(tools, prefix.plan_mode, /*side_conversation=*/false);
  request.max_tokens = 0;
  request.stream = false;
  return request;
}

std::optional<dovek_http::Client> build_warm_client() {
  auto options = retry_open::api_client_builder();
  options.connect_timeout = std::chrono::seconds(30);
  options.timeout = std::chrono::seconds(30);
  return dovek_http::Client(options);
}

void log_warm_failure(uint16_t status, std::string_view body) {
  std::string s = std::to_string(status);
  dovek_log::debug(kTarget, "warm: non-2xx (ignored)", {{"status", s}, {"body", body}});
}

void run_cache_warm(const std::string& base_url, const std::string& token, const CachePrefix& prefix,
                    std::vector<wire::ToolDefinition> tools, std::optional<dovek_http::Client> client) {
  // Tested before a client is built or anything is sent, so other vendors cost nothing but a log
  // line.
  if (providers::provider_for_model(prefix.model) != providers::ModelVendor::Anthropic) {
    dovek_log::debug(kTarget, "skip warm: provider is not Anthropic (warming only meaningful for Claude)",
                     {{"model", prefix.model}});
    return;
  }
  if (!client) client = build_warm_client();
  if (!client) return;
  std::string url = retry_open::endpoint_url(base_url, "/v1/chat/completions");
  // Must stay ahead of the send, because the request carries the bearer token; a refused URL ends
  // the warm-up with nothing sent.
  if (auto refused = api_http::plain_http_credential_error(url)) {
    std::string error = refused->to_string();
    dovek_log::debug(kTarget, "warm: network error (ignored)", {{"error", error}});
    return;
  }
  auto body = envelope::encode(warm_cache_request(prefix, tools));
  if (!body) return;
  dovek_http::Request request{"POST",
                              url,
                              {{"Authorization", "Bearer " + token, true}, {"Content-Type", "application/json"}},
                              std::move(*body)};
  auto response = client->send(request);
  if (!response) {
    std::string error = response.error().to_string();
    dovek_log::debug(kTarget, "warm: network error (ignored)", {{"error", error}});
    return;
  }
  if (response->status() >= 200 && response->status() <= 299) {
    dovek_log::debug(kTarget, "warm: cache primed", {{"model", prefix.model}});
    return;
  }
  // Reads no more than the limit of an error body. If that read fails, the status is still logged,
  // with an empty body.
  auto text = response->text_prefix(dovek_http::kErrorBodyLimit);
  log_warm_failure(response->status(),
                   text ? dovek_text::body_text(*text, response->header("content-type")) : std::string());
}

dovek_async::TaskHandle<void> spawn_cache_warm(dovek_async::Executor ex, std::string base_url, std::string token,
                                               CachePrefix prefix, std::vector<wire::ToolDefinition> tools) {
  // The lambda captures nothing and takes its data as parameters, because a coroutine keeps
  // parameters in its own frame. Captures would live in the lambda object, which is gone at the
  // end of this statement, before the spawned task may have run.
  auto task = [](std::string base_url, std::string token, CachePrefix prefix,
                 std::vector<wire::ToolDefinition> tools) -> dovek_async::Async<void> {
    run_cache_warm(base_url, token, prefix, std::move(tools));
    co_return;
  }(std::move(base_url), std::move(token), std::move(prefix), std::move(tools));
  return dovek_async::spawn(std::move(ex), std::move(task));
}

}  // namespace dovek_core::gateway::chat
