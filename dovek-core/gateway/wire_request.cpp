#include "dovek-core/gateway/wire_request.h"

#include "formats/json_write.h"

namespace dovek_core::gateway::wire {

namespace {

using dovek_formats::append_escaped;
using dovek_session_store::content::ReasoningPart;
using dovek_session_store::format::ImageDetail;

// A JSON string, quotes included.
void str(std::string& out, std::string_view s) { append_escaped(out, s); }

void key(std::string& out, std::string_view k) {
  str(out, k);
  out.push_back(':');
}

// A JSON array of the items, each written by `item`.
template <class T, class F>
void array_of(std::string& out, const std::vector<T>& items, F item) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    item(items[i]);
  }
  out.push_back(']');
}

// The same, or null where there is no list at all.
template <class T, class F>
void array_or_null(std::string& out, const std::optional<std::vector<T>>& items, F item) {
  if (!items) {
    out += "null";
    return;
  }
  array_of(out, *items, item);
}

std::string_view detail_name(ImageDetail d) {
  switch (d) {
    case ImageDetail::Low:
      return "low";
    case ImageDetail::High:
      return "high";
    case ImageDetail::Auto:
      break;
  }
  return "auto";
}

void reasoning_part(const ReasoningPart& part, std::string& out) {
  out.push_back('{');
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ReasoningPart::TextSignature>) {
          out += R"("type":"text_signature","start_byte":)" + std::to_string(p.start_byte) +
                 ",\"end_byte\":" + std::to_string(p.end_byte) +
                 ",\"preceding_calls\":" + std::to_string(p.preceding_calls) + ",";
          key(out, "signature");
          str(out, p.signature);
        } else if constexpr (std::is_same_v<T, ReasoningPart::ToolSignature>) {
          out += R"("type":"tool_signature",)";
          key(out, "id");
          str(out, p.id);
          out.push_back(',');
          key(out, "signature");
          str(out, p.signature);
        } else if constexpr (std::is_same_v<T, ReasoningPart::Text>) {
          out += R"("type":"text",)";
          key(out, "text");
          str(out, p.text);
          if (p.signature) {
            out.push_back(',');
            key(out, "signature");
            str(out, *p.signature);
          }
        } else if constexpr (std::is_same_v<T, ReasoningPart::Encrypted>) {
          out += R"("type":"encrypted",)";
          key(out, "data");
          str(out, p.data);
        } else if constexpr (std::is_same_v<T, ReasoningPart::Summary>) {
          out += R"("type":"summary",)";
          key(out, "text");
          str(out, p.text);
        } else {
          out += R"("type":"redacted",)";
          key(out, "data");
          str(out, p.data);
        }
      },
      part.value);
  out.push_back('}');
}

}  // namespace

std::optional<std::string_view> text_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* lent = std::get_if<LentText>(&content)) return lent->text;
  return std::nullopt;
}

void own_texts(std::vector<ChatMessage>& messages) {
  for (auto& m : messages) {
    if (const auto* lent = std::get_if<LentText>(&m.content)) m.content = std::string(lent->text);
  }
}

void serialize_content_part(const ContentPart& part, std::string& out) {
  out.push_back('{');
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          out += R"("type":"text",)";
          key(out, "text");
          str(out, p.text);
        } else if constexpr (std::is_same_v<T, ReasoningContentPart>) {
          out += R"("type":"reasoning",)";
          if (p.id) {
            key(out, "id");
            str(out, *p.id);
            out.push_back(',');
          }
          key(out, "content");
          array_of(out, p.content, [&](const ReasoningPart& r) { reasoning_part(r, out); });
        } else if constexpr (std::is_same_v<T, ImagePart>) {
          out += R"("type":"image_url","image_url":{)";
          key(out, "url");
          str(out, p.url);
          if (p.detail) {
            out.push_back(',');
            key(out, "detail");
            str(out, detail_name(*p.detail));
          }
          out.push_back('}');
        } else {
          out += R"("type":"file","file":{)";
          key(out, "filename");
          str(out, p.filename);
          out.push_back(',');
          key(out, "file_data");
          str(out, p.file_data);
          out.push_back('}');
        }
      },
      part.value);
  out.push_back('}');
}

void serialize_tool_calls(const std::optional<std::vector<ToolCallWire>>& calls, std::string& out) {
  array_or_null(out, calls, [&](const ToolCallWire& c) {
    out.push_back('{');
    key(out, "id");
    str(out, c.id);
    out += R"(,"type":"function","function":{)";
    key(out, "name");
    str(out, c.name);
    out.push_back(',');
    key(out, "arguments");
    str(out, c.arguments);
    out += "}}";
  });
}

void serialize_messages(const std::vector<ChatMessage>& messages, std::string& out) {
  array_of(out, messages, [&](const ChatMessage& m) {
    out.push_back('{');
    key(out, "role");
    str(out, m.role);
    if (auto text = text_content(m.content)) {
      out.push_back(',');
      key(out, "content");
      str(out, *text);
    } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
      out.push_back(',');
      key(out, "content");
      array_of(out, *parts, [&](const ContentPart& p) { serialize_content_part(p, out); });
    }
    if (m.tool_calls) {
      out.push_back(',');
      key(out, "tool_calls");
      serialize_tool_calls(m.tool_calls, out);
    }
    if (m.tool_call_id) {
      out.push_back(',');
      key(out, "tool_call_id");
      str(out, *m.tool_call_id);
    }
    out.push_back('}');
  });
}

void serialize_tools(const std::optional<std::vector<ToolDefinition>>& tools, std::string& out) {
  array_or_null(out, tools, [&](const ToolDefinition& t) {
    out += R"({"type":"function","function":{)";
    key(out, "name");
    str(out, t.name);
    out.push_back(',');
    key(out, "description");
    str(out, t.description);
    out.push_back(',');
    key(out, "parameters");
    dovek_formats::Writer w(out);
    w.value(t.parameters);
    out += "}}";
  });
}

}  // namespace dovek_core::gateway::wire
