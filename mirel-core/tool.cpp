/*
 * Formats tool failures and carries tool arguments and results between JSON text and typed values
 * through type-erased function pointers. Exceptions of the reader and writer stop here and become
 * returned text.
 */
#include "mirel-core/tool.h"

#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace mirel_core::tool {

std::string ToolError::to_string() const {
  if (auto* j = std::get_if<JsonError>(&value)) return "JsonError: " + j->message;
  const std::string& t = std::get<ToolCallError>(value).text;
  constexpr std::string_view kPrefix = "ToolCallError: ";
  // The prefix is 15 characters long, so text that already went through this method once comes
  // back unchanged.
  if (t.size() > 14 && t.starts_with(kPrefix)) return t;
  return std::string(kPrefix) + t;
}

namespace detail {

// Returns nullopt on success and the error text on failure.
std::optional<std::string> read_args(std::string_view text, ReadFn read, void* out) {
  dovek_formats::json::Doc doc = dovek_formats::json::Doc::parse(text);
  dovek_formats::ReadCtx ctx{&doc, nullptr, nullptr};
  try {
    read(dovek_formats::In(ctx, 0, dovek_formats::Mode::Text), out);
  } catch (dovek_formats::ReadFailure& f) {
    return f.error.to_string();
  }
  // Checked after the read, so a bad value is reported ahead of extra text behind it. The byte
  // index becomes a line and column for the message.
  if (doc.trailing()) {
    auto [l, c] = doc.line_column(doc.trailing()->index);
    dovek_formats::ReadError e;
    e.message = doc.trailing()->message;
    e.has_position = true;
    e.line = l;
    e.column = c;
    return e.to_string();
  }
  return std::nullopt;
}

std::expected<std::string, std::string> write_output(WriteFn write, const void* value) {
  std::string out;
  try {
    dovek_formats::Writer w(out);
    write(w, value);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(f.message);
  }
  return out;
}

}  // namespace detail

}  // namespace mirel_core::tool
