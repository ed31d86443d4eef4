#include "dovek-core/session/budget/context_budget.h"

#include <limits>
#include <string>

#include "dovek-core/session/budget/pdf_pages.h"
#include "formats/base64.h"
#include "log/log.h"

namespace dovek_core::session::context_budget {

namespace wire = dovek_core::gateway::wire;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  return r < a ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

namespace {

constexpr std::string_view kPdfHeader = "data:application/pdf;base64";

[[nodiscard]] std::expected<uint64_t, DovekError> file_tokens(const wire::FilePart& file) {
  size_t comma = file.file_data.find(',');
  if (comma == std::string::npos) {
    return std::unexpected(DovekError(DovekError::InputPreparation{"Document must be an inline data URL"}));
  }
  std::string_view header = std::string_view(file.file_data).substr(0, comma);
  auto bytes = dovek_formats::base64::decode(std::string_view(file.file_data).substr(comma + 1));
  if (!bytes) return std::unexpected(DovekError(DovekError::InputPreparation{"Document contains invalid base64"}));
  if (header == kPdfHeader) {
    auto pages = pdf_pages::page_count(*bytes);
    if (!pages) {
      dovek_log::warn("dovek_core::session::context_budget", "could not read PDF page count",
                      {{"error", pages.error()}});
      return std::unexpected(DovekError(DovekError::DocumentContextUnavailable{}));
    }
    if (*pages == 0) return std::unexpected(DovekError(DovekError::DocumentContextUnavailable{}));
    return saturating_mul(kPdfPageTokens, *pages);
  }
  return (bytes->size() + 2) / 3;
}

}  // namespace

std::expected<uint64_t, DovekError> estimate_request(const dovek_core::gateway::chat::ChatRequest& request) {
  uint64_t bytes = 0;
  uint64_t tokens = 0;
  std::string scratch;
  for (const auto& m : request.messages) {
    bytes = saturating_add(bytes, 32);
    if (auto text = wire::text_content(m.content)) {
      bytes = saturating_add(bytes, text->size());
    } else if (const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      for (const auto& part : *parts) {
        if (std::holds_alternative<wire::ImagePart>(part.value)) {
          tokens = saturating_add(tokens, kImageTokens);
        } else if (const auto* file = std::get_if<wire::FilePart>(&part.value)) {
          auto t = file_tokens(*file);
          if (!t) return std::unexpected(std::move(t.error()));
          tokens = saturating_add(tokens, *t);
        } else {
          scratch.clear();
          wire::serialize_content_part(part, scratch);
          bytes = saturating_add(bytes, scratch.size());
        }
      }
    }
    scratch.clear();
    wire::serialize_tool_calls(m.tool_calls, scratch);
    bytes = saturating_add(bytes, scratch.size());
  }
  scratch.clear();
  wire::serialize_tools(request.tools, scratch);
  bytes = saturating_add(bytes, scratch.size());
  return saturating_add(bytes / 3 + (bytes % 3 != 0), tokens);
}

std::expected<uint64_t, DovekError> ContextBudget::estimate(
    const dovek_core::gateway::chat::ChatRequest& request) const {
  auto raw = estimate_request(request);
  if (!raw || !calibration) return raw;
  auto [observed, estimated] = *calibration;
  if (estimated == 0) return raw;
  uint64_t product = saturating_mul(*raw, observed);
  uint64_t scaled = product / estimated + (product % estimated != 0);
  return std::max(*raw, scaled);
}

}  // namespace dovek_core::session::context_budget
