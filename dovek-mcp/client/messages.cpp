/*
 * Converts JSON text and values to and from the message records, and checks the shape of results.
 * The describe overloads tie record members to their wire keys, and the decode functions reduce a
 * failure to its text. OversizedMessage works without building a value: feed passes bytes one at a
 * time to step, which tracks depth and position and lets capture gather the raw id, and
 * answered_request parses that text once the object has ended.
 */
#include "dovek-mcp/client/messages.h"

#include "formats/record.h"

namespace dovek_mcp::client {

constexpr auto describe(dovek_formats::tag_t<RpcErrorObject>) {
  using namespace dovek_formats;
  return record<RpcErrorObject>("RpcErrorObject", req("code", &RpcErrorObject::code),
                                req("message", &RpcErrorObject::message), opt("data", &RpcErrorObject::data));
}

constexpr auto describe(dovek_formats::tag_t<RpcMessage>) {
  using namespace dovek_formats;
  return record<RpcMessage>("RpcMessage", def("jsonrpc", &RpcMessage::jsonrpc), opt("id", &RpcMessage::id),
                            opt("method", &RpcMessage::method), opt("params", &RpcMessage::params),
                            opt("result", &RpcMessage::result), opt("error", &RpcMessage::error));
}

constexpr auto describe(dovek_formats::tag_t<Tool>) {
  using namespace dovek_formats;
  return record<Tool>("Tool", req("name", &Tool::name), opt("title", &Tool::title),
                      opt("description", &Tool::description), def("inputSchema", &Tool::input_schema),
                      opt("outputSchema", &Tool::output_schema), opt("annotations", &Tool::annotations));
}

constexpr auto describe(dovek_formats::tag_t<ListToolsResult>) {
  using namespace dovek_formats;
  return record<ListToolsResult>("ListToolsResult", def("tools", &ListToolsResult::tools),
                                 opt("nextCursor", &ListToolsResult::next_cursor));
}

std::string encode_message(const RpcMessage& m) { return dovek_formats::to_json(m); }

std::expected<RpcMessage, std::string> decode_message(std::string_view text) {
  auto m = dovek_formats::from_json<RpcMessage>(text);
  if (!m) return std::unexpected(m.error().message);
  // Moved, since returning *m would copy the whole record into the result.
  return std::move(*m);
}

std::expected<RpcMessage, std::string> decode_message_value(const dovek_formats::json::Value& v) {
  auto m = dovek_formats::from_value<RpcMessage>(v);
  if (!m) return std::unexpected(m.error().to_string());
  return std::move(*m);
}

std::expected<ListToolsResult, std::string> decode_tools_page(const dovek_formats::json::Value& v) {
  auto page = dovek_formats::from_value<ListToolsResult>(v);
  if (!page) return std::unexpected(page.error().to_string());
  return std::move(*page);
}

std::optional<std::string> not_a_tool_result(const dovek_formats::json::Value& result) {
  // A null member counts as absent, so {"content":null,"structuredContent":{}} passes, and so does
  // a null "isError".
  const auto present = [&](std::string_view key) -> const dovek_formats::json::Value* {
    const auto* v = result.find(key);
    return v && !v->is_null() ? v : nullptr;
  };
  if (!result.is_object()) return "the answer is not a tool result";
  const auto* content = present("content");
  if (content && !content->is_array()) return "the answer is not a tool result: its content is not a list";
  // An empty content array is enough: the pointer is set, whatever the length of the list.
  if (!content && !present("structuredContent"))
    return "the answer is not a tool result: it has neither content nor structured content";
  if (const auto* e = present("isError"); e && !e->is_bool())
    return "the answer is not a tool result: its error flag is not a boolean";
  return std::nullopt;
}

bool is_initialize_result(const dovek_formats::json::Value& result) {
  const auto is_string = [](const dovek_formats::json::Value* v) { return v && v->is_string(); };
  if (!result.is_object()) return false;
  const auto* capabilities = result.find("capabilities");
  const auto* info = result.find("serverInfo");
  const auto* instructions = result.find("instructions");
  return is_string(result.find("protocolVersion")) && capabilities && capabilities->is_object() && info &&
         info->is_object() && is_string(info->find("name")) && is_string(info->find("version")) &&
         (!instructions || instructions->is_null() || instructions->is_string());
}

std::expected<dovek_formats::json::Value, std::string> parse_json(std::string_view text) {
  auto v = dovek_formats::from_json<dovek_formats::json::Value>(text);
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

namespace {
// Longer than any id this client sends, so a longer value cannot answer one of its requests.
constexpr size_t kMaxIdText = 32;
constexpr size_t kMaxKeyText = 6;  // "method"
}  // namespace

// All progress is kept in members, so the bytes may be cut anywhere, even inside an escape. Once
// Done or Broken is reached, later bytes change nothing.
void OversizedMessage::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (state_ == State::Done || state_ == State::Broken) return;
    step(c);
  }
}

void OversizedMessage::capture(char c) {
  if (!in_id_) return;
  // The text may fill 32 bytes; the next one sets the flag, which makes answered_request give none
  // rather than parse a shortened id.
  if (id_.size() >= kMaxIdText) id_too_long_ = true;
  else id_ += c;
}

void OversizedMessage::step(char c) {
  if (in_string_) {
    // Must be worked out before escaped_ changes. In "a\\" the first backslash sets escaped_, the
    // second clears it, and the quote then closes the string.
    bool closes = !escaped_ && c == '"';
    escaped_ = !escaped_ && c == '\\';
    if (reading_key_) {
      if (closes) {
        in_string_ = reading_key_ = false;
        state_ = State::Colon;
      } else if (key_.size() <= kMaxKeyText) {
        // Keeps up to seven characters, one more than "method", so that a longer key stays
        // different: "methodology" is held as "methodo".
        key_ += c;
      }
      return;
    }
    // Runs for the closing quote too, so the id "7" keeps its quotes, parses as a string and is
    // not taken for the number 7.
    capture(c);
    if (closes) in_string_ = false;
    return;
  }
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
  if (depth_ == 0) {
    if (state_ == State::Start && c == '{') {
      depth_ = 1;
      state_ = State::Key;
    } else {
      state_ = State::Broken;
    }
    return;
  }
  if (depth_ == 1) {
    switch (state_) {
      case State::Key:
        if (c == '"') {
          in_string_ = reading_key_ = true;
          key_.clear();
        } else {
          state_ = c == '}' ? State::Done : State::Broken;
        }
        return;
      case State::Colon:
        if (c != ':') {
          state_ = State::Broken;
          return;
        }
        state_ = State::Value;
        in_id_ = key_ == "id";
        // A repeated "id" starts afresh, so the last one counts.
        if (in_id_) {
          id_seen_ = true;
          id_.clear();
          id_too_long_ = false;
        }
        if (key_ == "method") has_method_ = true;
        return;
      case State::Value:
        // Leaves the switch instead of returning, because this character belongs to the value: it
        // may need capturing or may open a string, object or array.
        state_ = State::InValue;
        break;
      case State::InValue:
      case State::AfterValue:
        if (c == ',' || c == '}') {
          // Cleared before capture could run, so the delimiter stays out of the id: {"id":42}
          // leaves "42".
          in_id_ = false;
          state_ = c == ',' ? State::Key : State::Done;
          return;
        }
        // After a nested object or array has closed, only a comma or the closing brace may follow.
        if (state_ == State::AfterValue) {
          state_ = State::Broken;
          return;
        }
        break;
      default:
        return;
    }
  }
  capture(c);
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    // Above depth 1 the switch is skipped, so nested keys are never examined:
    // {"result":{"id":5},"id":7} answers 7.
    ++depth_;
  } else if (c == '}' || c == ']') {
    // Depth is at least 1 here, since depth 0 returned earlier, so it cannot wrap.
    if (--depth_ == 1) state_ = State::AfterValue;
  }
}

std::optional<uint64_t> OversizedMessage::answered_request() const {
  // A message that broke off before its closing brace is not Done and names no request.
  if (state_ != State::Done || has_method_ || !id_seen_ || id_too_long_) return std::nullopt;
  auto id = parse_json(id_);
  if (!id || id->type() != dovek_formats::json::Type::U64) return std::nullopt;
  return id->as_u64();
}

}  // namespace dovek_mcp::client

DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::RpcErrorObject);
DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::RpcMessage);
DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::Tool);
DOVEK_DEFINE_RECORD_CODEC(dovek_mcp::client::ListToolsResult);
