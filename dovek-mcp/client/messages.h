#pragma once

// The JSON-RPC 2.0 messages of MCP and the results the client reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_mcp::client {

struct RpcErrorObject {
  int64_t code = 0;
  std::string message;
  std::optional<dovek_formats::json::Value> data;
};

// One line on the wire: a request (method and id), a notification (method only) or a response
// (id with result or error).
struct RpcMessage {
  std::string jsonrpc = "2.0";
  std::optional<dovek_formats::json::Value> id;
  std::optional<std::string> method;
  std::optional<dovek_formats::json::Value> params;
  std::optional<dovek_formats::json::Value> result;
  std::optional<RpcErrorObject> error;
};

// A tool as the server lists it, kept unchanged.
struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  dovek_formats::json::Value input_schema;
  std::optional<dovek_formats::json::Value> output_schema;
  std::optional<dovek_formats::json::Value> annotations;
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::optional<std::string> next_cursor;
};

// Non-template entry points, so that callers need not instantiate the record layer.
std::string encode_message(const RpcMessage& m);
[[nodiscard]] std::expected<RpcMessage, std::string> decode_message(std::string_view text);
[[nodiscard]] std::expected<RpcMessage, std::string> decode_message_value(const dovek_formats::json::Value& v);
[[nodiscard]] std::expected<ListToolsResult, std::string> decode_tools_page(const dovek_formats::json::Value& v);
// Why an answer to tools/call is no tool result, or none when it is one: a tool result is an
// object whose "content" is an array, or which has no content but structured content, and whose
// error flag, when given, is a boolean.
[[nodiscard]] std::optional<std::string> not_a_tool_result(const dovek_formats::json::Value& result);
// Whether an answer to initialize is an initialize result: an object with the protocol version
// (a string), the server's capabilities (an object) and the server's name and version (strings),
// and instructions, when given, as a string.
[[nodiscard]] bool is_initialize_result(const dovek_formats::json::Value& result);
// Parses one JSON text into a value; the error's text on failure.
[[nodiscard]] std::expected<dovek_formats::json::Value, std::string> parse_json(std::string_view text);

// Follows the top level of a message too large to keep, fed in pieces as it streams past, to
// learn which of the client's requests it answers.
class OversizedMessage {
 public:
  void feed(std::string_view bytes);
  // The numeric top-level "id" of a whole JSON object without a "method": the request this
  // message answers. None for anything else.
  std::optional<uint64_t> answered_request() const;

 private:
  enum class State : uint8_t { Start, Key, Colon, Value, InValue, AfterValue, Done, Broken };
  void step(char c);
  void capture(char c);

  State state_ = State::Start;
  size_t depth_ = 0;
  bool in_string_ = false, escaped_ = false, reading_key_ = false;
  std::string key_;  // the top-level key being read, as far as it can still be "id" or "method"
  bool in_id_ = false, id_seen_ = false, id_too_long_ = false, has_method_ = false;
  std::string id_;  // the raw text of the top-level "id" value
};

}  // namespace dovek_mcp::client

DOVEK_DECLARE_CODEC(dovek_mcp::client::RpcErrorObject);
DOVEK_DECLARE_CODEC(dovek_mcp::client::RpcMessage);
DOVEK_DECLARE_CODEC(dovek_mcp::client::Tool);
DOVEK_DECLARE_CODEC(dovek_mcp::client::ListToolsResult);
