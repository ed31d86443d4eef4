/*
 * Turns frames from the Codex process into the harness's own events. Codex::next_event reads
 * frames from rpc_ one at a time, drops or declines those of other threads, builds the turn-end
 * and text-delta events itself and hands the rest to normalize. That picks by method name and
 * sends item frames on to item_event, which takes a tool's name and input from tool_of and its
 * result from tool_output. A normalized frame gives an event, nothing (next_event then reads on)
 * or InvalidFrame, which ends the call.
 */
#include <utility>

#include "async/awaitable.h"
#include "harness/codex.h"

namespace dovek_harness::codex {

using dovek_async::Async;
using dovek_formats::json::Object;
using namespace dovek_harness::event;

namespace {

const Json kNullValue;

// The result refers into v or to kNullValue, which lives as long as the program, so v must outlive
// the reference. Tool inputs built from it keep their keys, with null for an absent member.
const Json& member_or_null(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m ? *m : kNullValue;
}

bool method_is(const Json* method, std::string_view want) {
  return method && method->is_string() && method->as_string() == want;
}

// The tool name and input object of a tool item; none for any other item type.
std::optional<std::pair<std::string, Json>> tool_of(const Json& item, std::string_view type) {
  if (type == "mcpToolCall") {
    return std::pair<std::string, Json>{"mcp_tool", Object{{"arguments", member_or_null(item, "arguments")},
                                                           {"server", member_or_null(item, "server")},
                                                           {"tool", member_or_null(item, "tool")}}};
  }
  if (type == "commandExecution")
    return std::pair<std::string, Json>{"exec_command", Object{{"command", member_or_null(item, "command")}}};
  if (type == "webSearch")
    return std::pair<std::string, Json>{"web_search", Object{{"query", member_or_null(item, "query")}}};
  if (type == "fileChange")
    return std::pair<std::string, Json>{"apply_patch", Object{{"changes", member_or_null(item, "changes")}}};
  return std::nullopt;
}

using Normalized = std::expected<std::optional<Event>, Error>;

Normalized item_event(bool completed, const Json& params) {
  const Json* item = params.find("item");
  if (!params.is_object() || !item || !item->is_object()) return std::unexpected(Error::Kind::InvalidFrame);
  auto type = string(*item, "type");
  if (!type) return std::unexpected(type.error());
  // The completed flag is not consulted here: a user message reported as started and again as
  // completed gives InputStarted both times.
  if (*type == "userMessage") {
    const Json* client = item->find("clientId");
    // This test comes before the turnId one: a message without a client id is skipped even if its
    // turn is missing, while one with a client id and no turn is an error.
    if (!client || !client->is_string()) return Normalized(std::nullopt);
    auto turn = string(params, "turnId");
    if (!turn) return std::unexpected(turn.error());
    return Normalized(Event(InputStarted{.turn_id = *turn, .client_id = client->as_string()}));
  }
  if (*type == "agentMessage") {
    if (!completed) return Normalized(std::nullopt);
    auto turn = string(params, "turnId");
    auto id = string(*item, "id");
    auto text = string(*item, "text");
    if (!turn || !id || !text) return std::unexpected(Error::Kind::InvalidFrame);
    return Normalized(Event(AssistantMessage{.turn_id = *turn, .item_id = *id, .text = *text}));
  }
  auto tool = tool_of(*item, *type);
  if (!tool) return Normalized(std::nullopt);
  auto id = string(*item, "id");
  auto turn = string(params, "turnId");
  if (!id || !turn) return std::unexpected(Error::Kind::InvalidFrame);
  if (!completed) {
    return Normalized(Event(ToolStarted{.turn_id = *turn, .item_id = *id, .tool = tool->first, .input = tool->second}));
  }
  const Json* status = item->find("status");
  const Json* error = item->find("error");
  // Success needs both signs: a status of exactly "completed" and an error that is absent or null.
  // A missing status, or "completed" next to an error object, counts as failure.
  bool success = status && status->is_string() && status->as_string() == "completed" && (!error || error->is_null());
  return Normalized(Event(ToolCompleted{
      .turn_id = *turn, .item_id = *id, .tool = tool->first, .output = tool_output(*item, *type), .success = success}));
}

}  // namespace

std::expected<std::string, Error> string(const Json& value, std::string_view key) {
  const Json* m = value.is_object() ? value.find(key) : nullptr;
  if (!m || !m->is_string()) return std::unexpected(Error::Kind::InvalidFrame);
  return m->as_string();
}

std::expected<std::string, Error> item_id(const Json& params) { return string(params, "itemId"); }

// An error message wins over other output: aggregatedOutput "out" with error message "boom" gives
// "boom". An error without a string message is passed over. Types other than mcpToolCall use
// aggregatedOutput, or an empty string when it is missing.
std::string tool_output(const Json& item, std::string_view type) {
  const Json* error = item.find("error");
  if (error && error->is_object()) {
    if (const Json* message = error->find("message"); message && message->is_string()) return message->as_string();
  }
  if (type == "mcpToolCall") {
    const Json* result = item.find("result");
    const Json* content = result ? result->find("content") : nullptr;
    std::string joined;
    // Remembers that a part was added, which joined.empty() could not tell: texts "" and "b" give
    // "\nb". Parts without a string text, such as images, add neither text nor separator.
    bool first = true;
    if (content && content->is_array()) {
      for (const auto& part : content->as_array()) {
        const Json* text = part.find("text");
        if (!text || !text->is_string()) continue;
        if (!first) joined += "\n";
        joined += text->as_string();
        first = false;
      }
    }
    // A single empty text leaves joined empty too, so the structured content is then used, dumped
    // as JSON.
    if (!joined.empty()) return joined;
    const Json* structured = result ? result->find("structuredContent") : nullptr;
    return structured && !structured->is_null() ? structured->dump() : std::string();
  }
  const Json* aggregated = item.find("aggregatedOutput");
  return aggregated && aggregated->is_string() ? aggregated->as_string() : std::string();
}

std::expected<std::optional<Event>, Error> normalize(const Json& frame) {
  const Json* method = frame.find("method");
  const Json& params = member_or_null(frame, "params");
  if (method_is(method, "item/started") || method_is(method, "item/completed")) {
    return item_event(method_is(method, "item/completed"), params);
  }
  if (method_is(method, "item/reasoning/textDelta") || method_is(method, "item/reasoning/summaryTextDelta") ||
      method_is(method, "item/commandExecution/outputDelta")) {
    auto turn = string(params, "turnId");
    auto id = item_id(params);
    auto delta = string(params, "delta");
    if (!turn || !id || !delta) return std::unexpected(Error::Kind::InvalidFrame);
    if (method_is(method, "item/commandExecution/outputDelta")) {
      return Normalized(Event(ToolOutputDelta{.turn_id = *turn, .item_id = *id, .delta = *delta}));
    }
    return Normalized(Event(ReasoningDelta{.turn_id = *turn, .item_id = *id, .delta = *delta}));
  }
  const Json* id = frame.find("id");
  if (method_is(method, "item/tool/requestUserInput")) {
    auto turn = string(params, "turnId");
    const Json* questions = params.find("questions");
    if (!id || !turn || !questions || !questions->is_array()) return std::unexpected(Error::Kind::InvalidFrame);
    return Normalized(Event(Question{.turn_id = *turn, .request_id = *id, .questions = *questions}));
  }
  if (method_is(method, "item/commandExecution/requestApproval")) {
    const Json* offered = params.find("availableDecisions");
    auto turn = string(params, "turnId");
    auto item = item_id(params);
    auto command = string(params, "command");
    auto cwd = string(params, "cwd");
    if (!id || !(id->is_number() || id->is_string()) || !offered || !offered->is_array() || !turn || !item ||
        !command || !cwd) {
      return std::unexpected(Error::Kind::InvalidFrame);
    }
    // Keeps accept and cancel in the offered order, repeats included: acceptForSession, cancel, an
    // object, accept, cancel becomes cancel, accept, cancel. The list may be empty; only a missing
    // or non-array offer is an error.
    std::vector<std::string> decisions;
    for (const auto& d : offered->as_array()) {
      if (d.is_string() && (d.as_string() == "accept" || d.as_string() == "cancel")) decisions.push_back(d.as_string());
    }
    return Normalized(Event(CommandApproval{.turn_id = *turn,
                                            .item_id = *item,
                                            .command = *command,
                                            .cwd = *cwd,
                                            .decisions = std::move(decisions),
                                            .request_id = *id}));
  }
  // Without an id the frame is a notification and can be dropped. With one it is a request, so it
  // is reported even when its params are malformed, with an empty turn id if none is given.
  if (!id) return Normalized(std::nullopt);
  const Json* turn = params.find("turnId");
  return Normalized(Event(
      UnsupportedRequest{.turn_id = turn && turn->is_string() ? turn->as_string() : std::string(), .request_id = *id}));
}

Async<std::expected<Event, Error>> Codex::next_event() {
  // The turn is held in ours until the coroutine returns, across the awaits below, so it covers
  // skipped frames as well as the one returned.
  auto lining = events_.turn();
  auto ours = co_await std::move(lining);
  for (;;) {
    auto receiving = rpc_.next_event();
    auto item = co_await std::move(receiving);
    // There are two layers: no item at all means no more frames and gives ProtocolUnavailable,
    // while an item that holds an error passes that error on unchanged.
    if (!item) co_return std::unexpected(Error::Kind::ProtocolUnavailable);
    if (!*item) co_return std::unexpected(item->error());
    // Both frame and params refer into item, so they are valid only within this pass of the loop.
    const Json& frame = **item;
    const Json& params = member_or_null(frame, "params");
    const Json* thread = params.find("threadId");
    // A frame without a threadId counts as foreign too. Foreign notifications are dropped, but a
    // request is first answered through respond, and a failure to send that answer ends the call.
    if (!thread || !thread->is_string() || thread->as_string() != thread_id_) {
      if (const Json* id = frame.find("id")) {
        auto declining = respond(*id);
        if (auto declined = co_await std::move(declining); !declined) co_return std::unexpected(declined.error());
      }
      continue;
    }
    const Json* method = frame.find("method");
    if (method_is(method, "turn/completed")) {
      const Json* turn = params.find("turn");
      auto id = turn ? string(*turn, "id") : std::unexpected(Error(Error::Kind::InvalidFrame));
      auto status = turn ? string(*turn, "status") : std::unexpected(Error(Error::Kind::InvalidFrame));
      if (!id || !status) co_return std::unexpected(Error::Kind::InvalidFrame);
      TurnOutcome outcome;
      if (*status == "completed") {
        outcome = TurnOutcome::Completed;
      } else if (*status == "interrupted") {
        outcome = TurnOutcome::Interrupted;
      } else if (*status == "failed") {
        outcome = TurnOutcome::Failed;
      } else {
        // An unknown status is an error, so outcome is set on each path that reaches the event.
        co_return std::unexpected(Error::Kind::InvalidFrame);
      }
      co_return Event(TurnFinished{.turn_id = *id, .outcome = outcome});
    }
    if (method_is(method, "item/agentMessage/delta")) {
      auto turn = string(params, "turnId");
      auto item_id = string(params, "itemId");
      auto delta = string(params, "delta");
      if (!turn || !item_id || !delta) co_return std::unexpected(Error::Kind::InvalidFrame);
      co_return Event(TextDelta{.turn_id = *turn, .item_id = *item_id, .delta = *delta});
    }
    auto normalized = normalize(frame);
    if (!normalized) co_return std::unexpected(normalized.error());
    // An unsupported request of this thread is not declined here as a foreign one is: its id goes
    // out with the event, and the reply is left to the caller.
    if (*normalized) co_return std::move(**normalized);
  }
}

}  // namespace dovek_harness::codex
