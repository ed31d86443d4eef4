/*
 * Decides from a media type and the raw bytes whether an attachment can be kept as a document, and
 * which file extension it gets. One table drives both the extension lookup and the check for a
 * supported type, so a type added there is accepted by both, and anything but PDF is then treated
 * as UTF-8 text.
 */
#include "session-store/attachment.h"

#include <array>
#include <utility>

#include "formats/json_write.h"
#include "text/utf8.h"

namespace dovek_session_store::attachment {

namespace {

// Media types are compared exactly: no case folding, no parameters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDocuments{{
    {"application/pdf", "pdf"},
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/xml", "xml"},
    {"application/xml", "xml"},
    {"application/json", "json"},
    {"application/toml", "toml"},
}};

}  // namespace

bool is_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

std::optional<std::string_view> document_extension(std::string_view mime) {
  for (const auto& [type, ext] : kDocuments) {
    if (type == mime) return ext;
  }
  return std::nullopt;
}

std::optional<std::string_view> document_problem(std::string_view mime, std::string_view bytes) {
  // Image types are absent from the table and are refused here as well, so images have to be told
  // apart with is_image_mime beforehand.
  if (!document_extension(mime)) return "is not a type the model can read; send an image, a PDF or a text file";
  if (mime == "application/pdf") {
    if (!bytes.starts_with("%PDF-")) return "is not a valid PDF";
    if (bytes.size() > kPdfSizeLimit) return "is larger than the 50 MiB PDF limit";
    return std::nullopt;
  }
  // The size is tested before the encoding, so the UTF-8 scan runs over at most 2,097,152 bytes.
  if (bytes.size() > kTextSizeLimit) return "is larger than the 2 MB of text the model accepts";
  if (!dovek_text::is_valid_utf8(bytes)) return "is not UTF-8 text";
  return std::nullopt;
}

}  // namespace dovek_session_store::attachment
