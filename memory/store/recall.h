#pragma once

// The recent observations recall shows: candidates of the newest raw notes that consolidation has
// not absorbed yet.

#include <cstdint>
#include <string>

namespace dovek_memory::store::recall {

struct RecentMemoryCandidate {
  std::string category;  // "task" marks a task account
  std::string path;      // memory-relative path of the raw note
  std::string id;
  std::string text;
  int64_t generated_at = 0;  // the note's, in Unix seconds: the ordering key

  bool operator==(const RecentMemoryCandidate&) const = default;
};

}  // namespace dovek_memory::store::recall
