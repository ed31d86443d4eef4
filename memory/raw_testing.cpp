/*
 * Builds raw-memory test data in layers: `note` turns each pair into a candidate through
 * `candidate`, which derives its id from the source, and passes the lot to RawMemoryNote::create.
 */
#include "memory/raw_testing.h"

#include <gtest/gtest.h>

namespace dovek_memory::raw::raw_testing {

MemorySource source(std::string session_id, uint64_t byte_start, uint64_t byte_end, int64_t generated_at) {
  return MemorySource{.session_id = std::move(session_id),
                      .byte_start = byte_start,
                      .byte_end = byte_end,
                      .generated_at = generated_at,
                      .content_hash = std::string(64, 'a')};
}

MemoryCandidate candidate(const MemorySource& source, MemoryScope scope, std::string category, std::string text) {
  // The id is computed first because the return statement moves from `category` and `text`.
  std::string id = candidate_id(source, scope, category, text);
  return MemoryCandidate{.id = std::move(id), .scope = scope, .category = std::move(category), .text = std::move(text)};
}

RawMemoryNote note(const MemorySource& source, MemoryScope scope,
                   const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<MemoryCandidate> cs;
  for (const auto& [category, text] : items) cs.push_back(candidate(source, scope, category, text));
  auto made = RawMemoryNote::create(source, scope, std::move(cs));
  EXPECT_TRUE(made.has_value()) << made.error().message();
  // EXPECT_TRUE records the failure without ending the test, so an invalid note yields a default
  // one instead of dereferencing an error.
  return made ? *made : RawMemoryNote{};
}

}  // namespace dovek_memory::raw::raw_testing
