#pragma once

// Consolidation turns the unconsumed candidates of a scope's raw notes into the self-contained
// topics of its Learned section. This half is pure: the JSON user message written from what was
// gathered, and the model's answer checked against it and rendered as Learned text. An answer is
// taken whole or not at all: one bad topic refuses it.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::consolidation {

// Limits in bytes.
inline constexpr uint64_t kPromptLimit = 524288;
inline constexpr uint64_t kAnswerLimit = 65536;
inline constexpr uint64_t kLearnedLimit = 262144;
inline constexpr size_t kMaxTopics = 64;
inline constexpr size_t kMaxTitleBytes = 256;
inline constexpr size_t kMaxBodyBytes = 8192;

// One raw candidate as the model sees it.
struct ConsolidationCandidate {
  std::string id;
  std::string category;
  std::string text;
  int64_t generated_at = 0;  // of the raw note that holds it
  friend bool operator==(const ConsolidationCandidate&, const ConsolidationCandidate&) = default;
};

// What the user message is written from.
struct ConsolidationInput {
  // The scope's current sourced topics in the rendering below; empty when there are none.
  std::string existing_learned;
  std::vector<ConsolidationCandidate> candidates;  // in collection order
  MemoryScope scope = MemoryScope::Global;
  friend bool operator==(const ConsolidationInput&, const ConsolidationInput&) = default;
};

// The model's answer as read, before any check.
struct ConsolidationTopic {
  std::string title;
  std::string body;
  std::vector<std::string> source_ids;
};
struct ConsolidationResponse {
  std::vector<ConsolidationTopic> topics;
  std::vector<std::string> consumed_source_ids;
};

// A checked answer.
struct ConsolidationResult {
  std::string learned_text;                   // the rendered topics
  std::set<std::string> consumed_source_ids;  // equal to the supplied ids
  uint64_t topic_count = 0;
  friend bool operator==(const ConsolidationResult&, const ConsolidationResult&) = default;
};

// Appends one topic as the Learned section holds it: "### ", `content`, "\n\nSources: ", the
// ids joined with ", ", "\n\n". `content` is the title, an empty line and the body of a new
// topic, or an existing topic's heading text and content as written.
void append_learned_topic(std::string& out, std::string_view content, const std::vector<std::string_view>& ids);

// One compact JSON object: "scope", "existing_learned", then "candidates" with "id",
// "generated_at", "category" and "text" each. Over 524,288 bytes is EntryTooLarge.
[[nodiscard]] std::expected<std::string, MemoryError> consolidation_prompt(const ConsolidationInput& input);

// Checks the answer against the ids topics may cite (`allowed_ids`) and the ids that were
// supplied, which it must consume exactly; the first failure refuses it. Touches no file.
[[nodiscard]] std::expected<ConsolidationResult, MemoryError> parse_consolidation_output(
    std::string_view answer, const std::set<std::string>& allowed_ids, const std::set<std::string>& supplied_ids);

}  // namespace dovek_memory::consolidation
