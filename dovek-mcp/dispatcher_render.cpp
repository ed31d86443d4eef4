/*
 * Turns the JSON result or the failure of an MCP call into a ToolOutcome of bounded size.
 * render_result walks the content items in order, makes a text of each kind it knows, hands image
 * data to Images::push and joins the texts. push keeps the image list and the byte total that its
 * limits rest on. The joined text is cut once more as a whole, and stream_browser_outcome can send
 * the finished text out again line by line.
 */
#include "dovek-file-view/validate_image.h"
#include "dovek-mcp/dispatcher.h"
#include "formats/base64.h"
#include "session-store/image_sniff.h"
#include "text/utf8.h"

namespace dovek_mcp::dispatcher {

namespace json = dovek_formats::json;

namespace {

constexpr size_t kItemLimit = 16384;
constexpr size_t kResultLimit = 32768;
constexpr size_t kMaxImages = 32;
constexpr uint64_t kMaxImageBytes = 20 * 1024 * 1024;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them from an empty field.
std::string str(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

// The limit counts bytes and includes the marker. With the label "L" the marker takes 14 bytes, so
// a limit of 25 leaves 11 for text, or fewer if the cut would split a UTF-8 character.
std::string truncate_with_marker(std::string_view text, size_t limit, std::string_view label) {
  if (text.size() <= limit) return std::string(text);
  std::string marker = "\n[" + std::string(label) + " truncated]";
  if (marker.size() >= limit) return marker.substr(0, limit);
  return std::string(dovek_text::utf8_prefix(text, limit - marker.size())) + marker;
}

std::expected<std::string, std::string> Images::push(std::string_view data, const std::string& mime_type) {
  if (list.size() >= kMaxImages) return std::unexpected("too many images in one tool result");
  uint64_t remaining = total > kMaxImageBytes ? 0 : kMaxImageBytes - total;
  // Bounds the encoded length before anything is decoded: base64 uses 4 characters for each 3
  // bytes begun. With 4 bytes remaining, up to 8 characters pass.
  if (data.size() > 4 * ((remaining + 2) / 3)) return std::unexpected("tool result images exceed 20 MiB");
  auto bytes = dovek_formats::base64::decode(data);
  if (!bytes) return std::unexpected("invalid image encoding");
  // The length check works in whole groups of 3 bytes, so those 8 characters could still decode to
  // 6 bytes; the exact size is compared here.
  if (bytes->size() > remaining) return std::unexpected("tool result images exceed 20 MiB");
  auto sniffed = dovek_session_store::image_sniff::sniff_image_mime(*bytes);
  if (!sniffed || *sniffed != mime_type) return std::unexpected("unsupported image format or mismatched MIME type");
  if (!dovek_file_view::validate_image(*bytes)) return std::unexpected("invalid image content or dimensions");
  // The size is taken before the bytes are moved into the list, as the returned text needs it
  // afterwards. A refused image has returned by now and uses up neither count nor bytes.
  size_t n = bytes->size();
  total += n;
  list.push_back({mime_type, std::make_shared<const std::string>(std::move(*bytes)), std::nullopt});
  return "[Image attached: " + mime_type + ", " + std::to_string(n) + " bytes]";
}

ToolOutcome render_result(const json::Value& result, bool browser) {
  std::vector<std::string> texts;
  Images images;
  bool error = false;
  if (const auto* e = result.find("isError"); e && e->is_bool() && e->as_bool()) error = true;
  if (const auto* content = result.find("content"); content && content->is_array()) {
    for (const auto& item : content->as_array()) {
      std::string type = str(item, "type");
      if (type == "text") {
        texts.push_back(truncate_with_marker(str(item, "text"), kItemLimit, "MCP text content"));
      } else if (type == "image") {
        auto placed = images.push(str(item, "data"), str(item, "mimeType"));
        if (placed) {
          texts.push_back(std::move(*placed));
        } else {
          // A refused image marks the whole outcome as an error, yet the loop goes on and the
          // other items are kept.
          texts.push_back("[Image unavailable: " + placed.error() + "]");
          error = true;
        }
      } else if (type == "audio") {
        texts.push_back(truncate_with_marker("[audio: mime=" + str(item, "mimeType") +
                                                 " bytes=" + std::to_string(str(item, "data").size()) +
                                                 " \u2014 non-text content elided in v1]",
                                             kItemLimit, "MCP content item"));
      } else if (type == "resource") {
        texts.push_back(
            truncate_with_marker("[embedded resource \u2014 non-text content elided in v1: " + item.dump() + "]",
                                 kItemLimit, "MCP content item"));
      } else if (type == "resource_link") {
        texts.push_back(
            truncate_with_marker("[resource link: " + str(item, "uri") + " \u2014 non-text content elided in v1]",
                                 kItemLimit, "MCP content item"));
      }
    }
  }
  // A null member is no structured content, as an absent one.
  if (const auto* sc = result.find("structuredContent"); sc && !sc->is_null())
    texts.push_back("[structured content]\n" +
                    truncate_with_marker(sc->dump_pretty(), kItemLimit, "MCP structured content"));
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n\n";
    joined += texts[i];
  }
  // Tests the list and not the joined string: a single empty text item gives an empty result, not
  // this placeholder.
  if (texts.empty()) joined = "(no content)";
  // Items within their own limit can exceed this one together: two texts of 16384 bytes and the
  // blank line between them make 32770.
  joined = truncate_with_marker(joined, kResultLimit, browser ? "browser observation" : "MCP result");
  ToolOutcome out = error ? ToolOutcome::error(std::move(joined)) : ToolOutcome::ok(std::move(joined));
  out.images = std::move(images.list);
  return out;
}

ToolOutcome render_mcp_error(const client::error::McpError& e) {
  return ToolOutcome::error(truncate_with_marker(e.message(), kResultLimit, "MCP error"));
}

void stream_browser_outcome(const dovek_execution_contracts::progress::ToolChunkTx& chunks, bool browser,
                            const ToolOutcome& outcome) {
  if (!browser) return;
  std::string_view text = outcome.text();
  // Text that ends in a line feed gives a last empty chunk, and empty text gives one empty chunk.
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    (void)chunks.send(
        std::string(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace dovek_mcp::dispatcher
