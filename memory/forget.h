#pragma once

// Forgetting an entry of one scope: the plan is written to the scope's pending-forget.json
// before anything changes and removed last, so an interrupted deletion is completed later.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "memory/error.h"

namespace dovek_memory::forget {

inline constexpr uint64_t kPendingForgetLimit = 1048576;

// The plan of one deletion in one scope.
struct ForgetIntent {
  std::string text;
  // Candidate ids whose traces are removed.
  std::set<std::string> sources;
  // Raw note file names the deletion rewrites.
  std::set<std::string> files;
  // Whether the curated block matching `text` itself is removed.
  bool remove_literal = false;
  bool operator==(const ForgetIntent&) const = default;
};

// The compact one-line form of pending-forget.json.
std::string write_pending_forget(const ForgetIntent& intent);
[[nodiscard]] std::expected<ForgetIntent, MemoryError> read_pending_forget(std::string_view bytes);

}  // namespace dovek_memory::forget
