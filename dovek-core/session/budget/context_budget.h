#pragma once

// Token estimates of a chat request from the characters of its JSON, with fixed prices for
// images and documents, and their calibration by what the gateway reported.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/envelope.h"

namespace dovek_core::session::context_budget {

inline constexpr uint64_t kImageTokens = 16'384;
inline constexpr uint64_t kPdfPageTokens = 4'096;

// Bytes of the request's JSON / 3 rounded up, plus fixed prices for media. Fails with
// InputPreparation for a file part that is not inline base64 data, DocumentContextUnavailable
// for a PDF without pages.
[[nodiscard]] std::expected<uint64_t, DovekError> estimate_request(
    const dovek_core::gateway::chat::ChatRequest& request);

struct ContextBudget {
  // (observed prompt tokens, estimated prompt tokens); the estimate is never 0.
  std::optional<std::pair<uint64_t, uint64_t>> calibration;

  // The text of the tools last estimated: a session's requests list the same tools turn after
  // turn, so their text is measured again only when they differ. Replaced, never changed.
  struct ToolsText {
    std::optional<dovek_core::gateway::wire::ToolList> tools;
    uint64_t bytes = 0;
  };
  mutable std::shared_ptr<const ToolsText> tools_text;

  // The raw estimate, raised by the calibration, never lowered.
  [[nodiscard]] std::expected<uint64_t, DovekError> estimate(
      const dovek_core::gateway::chat::ChatRequest& request) const;
  // The raw estimate (estimate_request), the tools measured as `tools_text` says.
  [[nodiscard]] std::expected<uint64_t, DovekError> raw(const dovek_core::gateway::chat::ChatRequest& request) const;
  // A raw estimate raised by the calibration.
  uint64_t scaled(uint64_t raw) const;
};

uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);

}  // namespace dovek_core::session::context_budget
