#pragma once

// Lines about the long-term memory store shown by the chat status and the diagnostics.

#include <cstdint>
#include <string>

namespace velmora::cmd::memory {

enum class MemoryOperation : uint8_t { Extraction, Consolidation };
enum class MemoryScope : uint8_t { Global, Project };

// A memory job that failed and is still the store's latest word on it.
struct ActiveFailure {
  MemoryOperation operation;
  MemoryScope scope;
  std::string category;
  int64_t at;  // Unix seconds
};

// RFC 3339 in UTC with "Z" for the years 0000 to 9999, else "invalid timestamp".
std::string format_timestamp(int64_t unix_seconds);

// "active <operation>/<scope> <category> at <time>".
std::string active_job_line(const ActiveFailure& failure);

}  // namespace velmora::cmd::memory
