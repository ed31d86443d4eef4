/*
 * Reduces text to words parted by spaces, for both the stored documents and the queries matched
 * against them. Document text goes through a bounded append and queries through an unbounded one,
 * but both use the same character rule, without which equal words would not meet in the index. The
 * schema walk feeds property names into the same bounded append.
 */
#include "dovek-runtime/tool_search/index.h"

#include "text/ascii.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_runtime::tool_search::index {

namespace {

constexpr size_t kMaxVisited = 999;
constexpr size_t kMaxDepth = 32;

// The normalised form of one character: itself (ASCII lowered) when alphanumeric, else a space.
std::string_view normalized_char(std::string_view text, size_t i, size_t& len, std::string& scratch) {
  // The result is a view into `scratch` or `text`, so it must be used before the next call
  // overwrites `scratch`.
  auto d = dovek_text::decode(text, i);
  len = d.len;
  if (d.c < 0x80) {
    char c = dovek_text::ascii_lower(static_cast<char>(d.c));
    scratch.assign(1, dovek_text::is_ascii_alnum(c) ? c : ' ');
    return scratch;
  }
  if (d.well_formed && dovek_text::is_alphanumeric(d.c)) return text.substr(i, d.len);
  scratch.assign(1, ' ');
  return scratch;
}

}  // namespace

bool append_normalized_text(std::string& document, std::string_view text) {
  if (!document.empty()) {
    if (document.size() >= kMaxDocumentBytes) return false;
    document += ' ';
  }
  std::string scratch;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    std::string_view piece = normalized_char(text, i, len, scratch);
    i += len;
    // A multibyte character goes in whole or not at all, so the limit never splits a UTF-8
    // sequence.
    if (piece.size() == 1 ? document.size() >= kMaxDocumentBytes : document.size() + piece.size() > kMaxDocumentBytes)
      return false;
    document += piece;
  }
  return true;
}

bool append_schema_terms(const dovek_formats::json::Value& value, std::string& document, size_t depth,
                         size_t& visited) {
  // `visited` and `document` are shared by the whole walk, so a false here ends it at every level
  // above too.
  if (visited > kMaxVisited || document.size() >= kMaxDocumentBytes) return false;
  ++visited;
  // True ends just this branch; siblings of a scalar or of a value nested too deeply are still
  // walked.
  if (depth > kMaxDepth || !(value.is_array() || value.is_object())) return true;
  if (value.is_object()) {
    const auto& object = value.as_object();
    if (auto* props = value.find("properties"); props && props->is_object()) {
      for (const auto& [key, _] : props->as_object()) {
        if (!append_normalized_text(document, key)) return false;
      }
    }
    for (const auto& [_, member] : object) {
      if (!append_schema_terms(member, document, depth + 1, visited)) return false;
    }
    return true;
  }
  for (const auto& element : value.as_array()) {
    if (!append_schema_terms(element, document, depth + 1, visited)) return false;
  }
  return true;
}

std::string normalized(std::string_view text) {
  std::string out, scratch;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    out += normalized_char(text, i, len, scratch);
    i += len;
  }
  return out;
}

}  // namespace dovek_runtime::tool_search::index
