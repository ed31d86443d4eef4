#pragma once

// Streamed chat completions for the fake gateway to send, event by event, as the model gateway
// streams them: each event one choice with its delta.

#include <optional>
#include <string>
#include <string_view>

#include "formats/json_value.h"
#include "testing/fake_gateway.h"

namespace velmora::cmd::chat_stream {

// One event: a single choice with `delta`, and its finish reason if given.
inline std::string chunk(dovek_formats::json::Object delta, std::optional<std::string> finish_reason = std::nullopt) {
  using dovek_formats::json::Array;
  using dovek_formats::json::Object;
  Object choice{{"delta", std::move(delta)}};
  if (finish_reason) choice.emplace("finish_reason", *finish_reason);
  return dovek_formats::json::Value(Object{{"choices", Array{std::move(choice)}}}).dump();
}
inline std::string text(std::string_view t) { return chunk({{"content", t}}); }
inline std::string finish(std::string_view reason) { return chunk({}, std::string(reason)); }
// A whole tool call in one event; its arguments travel as JSON text.
inline std::string tool_call(int index, std::string_view id, std::string_view name,
                             const dovek_formats::json::Value& arguments) {
  using dovek_formats::json::Object;
  Object call{{"index", index}, {"id", id}, {"function", Object{{"name", name}, {"arguments", arguments.dump()}}}};
  return chunk({{"tool_calls", dovek_formats::json::Array{std::move(call)}}});
}

// An answer of `t` in one event, then its stop.
inline dovek_testing::GatewayReply answer(std::string_view t) {
  return dovek_testing::GatewayReply::sse({text(t), finish("stop")});
}
// A reply that calls tool `name` and nothing else.
inline dovek_testing::GatewayReply calls_tool(std::string_view id, std::string_view name,
                                              const dovek_formats::json::Value& arguments) {
  return dovek_testing::GatewayReply::sse({tool_call(0, id, name, arguments), finish("tool_calls")});
}

}  // namespace velmora::cmd::chat_stream
