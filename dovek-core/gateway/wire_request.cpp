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
          out.push_back('[');
          for (size_t i = 0; i < p.content.size(); ++i) {
            if (i) out.push_back(',');
            reasoning_part(p.content[i], out);
          }
          out.push_back(']');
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
  if (!calls) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < calls->size(); ++i) {
    const auto& c = (*calls)[i];
    if (i) out.push_back(',');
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
  }
  out.push_back(']');
}

void serialize_messages(const std::vector<ChatMessage>& messages, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (i) out.push_back(',');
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
      out.push_back('[');
      for (size_t j = 0; j < parts->size(); ++j) {
        if (j) out.push_back(',');
        serialize_content_part((*parts)[j], out);
      }
      out.push_back(']');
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
  }
  out.push_back(']');
}

void serialize_tools(const std::optional<std::vector<ToolDefinition>>& tools, std::string& out) {
  if (!tools) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < tools->size(); ++i) {
    const auto& t = (*tools)[i];
    if (i) out.push_back(',');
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
  }
  out.push_back(']');
}

}  // namespace dovek_core::gateway::wire
