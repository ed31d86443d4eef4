/*
 * Estimates how many tokens a request takes without a tokenizer. Text, tool calls and tool
 * definitions are counted in bytes and turned into tokens at three bytes each, while images and
 * files add tokens directly. ContextBudget wraps the same count, remembers the size of the last
 * tools and scales the result by the calibration. Sums and products saturate, so a huge request
 * cannot wrap round to a small estimate.
 */
#include "dovek-core/session/budget/context_budget.h"

#include <algorithm>
#include <limits>
#include <string>

#include "dovek-core/session/budget/pdf_pages.h"
#include "formats/base64.h"
#include "formats/json_identical.h"
#include "log/log.h"

namespace dovek_core::session::context_budget {

namespace wire = dovek_core::gateway::wire;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  // An unsigned sum that wrapped is smaller than either operand.
  return r < a ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing first finds the overflow before the product is made; the zero test keeps the division
  // valid.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

namespace {

constexpr std::string_view kPdfHeader = "data:application/pdf;base64";

// Takes only inline data, as the size or page count must come from the bytes themselves; a
// document that can't be measured fails the whole estimate.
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
  // Other files count a token for every three decoded bytes, rounded up: 10 bytes give 4.
  return (bytes->size() + 2) / 3;
}

uint64_t tools_bytes(const std::optional<wire::ToolList>& tools) {
  std::string text;
  wire::serialize_tools(tools, text);
  return text.size();
}

// Tools whose text is the same to the byte.
bool same_tools(const std::optional<wire::ToolList>& a, const std::optional<wire::ToolList>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Past the first check both are present or both absent, so an empty a means equal; same() spares
  // comparing each definition.
  if (!a || a->same(*b)) return true;
  return std::ranges::equal(**a, **b, [](const wire::ToolDefinition& x, const wire::ToolDefinition& y) {
    return x.name == y.name && x.description == y.description &&
           dovek_formats::json::identical(x.parameters, y.parameters);
  });
}

[[nodiscard]] std::expected<uint64_t, DovekError> estimate_with(const dovek_core::gateway::chat::ChatRequest& request,
                                                                uint64_t tool_bytes) {
  uint64_t bytes = 0;
  uint64_t tokens = 0;
  std::string scratch;
  for (const auto& m : request.messages) {
    // A flat allowance for each message on top of its content.
    bytes = saturating_add(bytes, 32);
    if (auto text = wire::text_content(m.content)) {
      bytes = saturating_add(bytes, text->size());
    } else if (const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      for (const auto& part : *parts) {
        if (std::holds_alternative<wire::ImagePart>(part.value)) {
          // An image costs the same whatever its size, so its data is not counted as text.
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
  bytes = saturating_add(bytes, tool_bytes);
  // Rounded up once over all the bytes: 6,064 give 2,022. Adding 2 before dividing could wrap a
  // saturated count.
  return saturating_add(bytes / 3 + (bytes % 3 != 0), tokens);
}

}  // namespace

std::expected<uint64_t, DovekError> estimate_request(const dovek_core::gateway::chat::ChatRequest& request) {
  return estimate_with(request, tools_bytes(request.tools));
}

std::expected<uint64_t, DovekError> ContextBudget::raw(const dovek_core::gateway::chat::ChatRequest& request) const {
  // The tools are serialized again only when they differ from the last ones measured.
  if (!tools_text || !same_tools(tools_text->tools, request.tools))
    tools_text =
        std::make_shared<const ToolsText>(ToolsText{.tools = request.tools, .bytes = tools_bytes(request.tools)});
  return estimate_with(request, tools_text->bytes);
}

std::expected<uint64_t, DovekError> ContextBudget::estimate(
    const dovek_core::gateway::chat::ChatRequest& request) const {
  auto measured = raw(request);
  if (!measured) return measured;
  return scaled(*measured);
}

uint64_t ContextBudget::scaled(uint64_t raw) const {
  if (!calibration) return raw;
  auto [observed, estimated] = *calibration;
  // Guards the division below.
  if (estimated == 0) return raw;
  uint64_t product = saturating_mul(raw, observed);
  // With 5,000 observed for 4,000 estimated, a raw 2,022 becomes 2,528, rounded up. With 3,000
  // observed it would be 1,517, so the raw value is kept.
  return std::max(raw, product / estimated + (product % estimated != 0));
}

}  // namespace dovek_core::session::context_budget
