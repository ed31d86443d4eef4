#include "memory/extraction.h"

#include "config/redaction.h"
#include "text/utf8.h"

namespace dovek_memory::extraction {

std::string redact_text(std::string_view text) {
  std::string out = dovek_config::redaction::redact_value(text);
  // Both markers are ten bytes, so the replacement keeps every length.
  constexpr std::string_view kLibraryMarker = "<redacted>";
  for (size_t at = out.find(kLibraryMarker); at != std::string::npos; at = out.find(kLibraryMarker, at)) {
    out.replace(at, kLibraryMarker.size(), kRedactedMarker);
    at += kRedactedMarker.size();
  }
  return out;
}

std::string sanitize_text(std::string_view text) {
  std::string out = redact_text(text);
  out.resize(dovek_text::floor_char_boundary(out, kMaxSanitizedBytes));
  return out;
}

std::expected<std::optional<ExtractionInput>, MemoryError> prepare_extraction(const std::filesystem::path&,
                                                                              std::string_view, uint64_t start,
                                                                              uint64_t end) {
  if (start >= end) return std::nullopt;
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{"memory extraction is not built yet"}));
}

std::expected<void, MemoryError> ExtractionInput::attach_prior_tasks(const store::MemoryStore&) {
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{"memory extraction is not built yet"}));
}

std::expected<ExtractionOutcome, MemoryError> parse_extraction(const ExtractionInput&, std::string_view, bool) {
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{"memory extraction is not built yet"}));
}

}  // namespace dovek_memory::extraction
