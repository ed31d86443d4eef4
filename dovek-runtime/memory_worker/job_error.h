#pragma once

// What the memory worker makes of its failures: never shown to the user, each becomes one fixed
// category word kept as the scope's last failure in the memory state, cleared after a success,
// and structured log events that carry counts, sizes and categories, never transcript text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "dovek-core/error.h"
#include "dovek-runtime/error.h"
#include "fs/io_error.h"
#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_runtime::memory_worker {

struct MemoryJob;

inline constexpr std::string_view kLogTarget = "dovek_runtime::memory_worker";

using Instant = std::chrono::steady_clock::time_point;

// The error of one job attempt or one consolidation.
struct MemoryJobError {
  struct Api {
    dovek_core::error::DovekError error;
  };
  struct Memory {
    dovek_memory::MemoryError error;
  };
  struct HelperResponse {
    dovek_memory::MemoryError error;
  };
  struct Credential {
    dovek_runtime::Error error;
  };
  struct Io {
    dovek_fs::io::IoError error;
  };
  std::variant<Api, Memory, HelperResponse, Credential, Io> v;

  // "api", "lock_busy", "memory", "helper_response" or "unknown".
  std::string_view category() const;
};

enum class ConsolidationOutcome {
  Ran,      // went through, possibly finding nothing to consolidate
  Skipped,  // learning was off or another process held the lock
};

// Whole milliseconds since `start` on the monotonic clock; 0 for a clock that reads earlier.
uint64_t duration_ms(Instant start);
// Now, in whole Unix seconds.
int64_t unix_now();

// Records `category` as the extraction failure of the global scope and, with a project, of the
// project scope; a failure to persist is logged per scope and passed over.
void record_job_error(const dovek_memory::store::MemoryStore& store, std::string_view category);
// Clears the extraction failure of both scopes; failures are dropped.
void clear_job_error(const dovek_memory::store::MemoryStore& store);

// Ran clears the scope's consolidation failure, an error records its category and logs it,
// Skipped changes nothing.
void log_consolidation_result(const dovek_memory::store::MemoryStore& store, dovek_memory::MemoryScope scope,
                              Instant start, const std::expected<ConsolidationOutcome, MemoryJobError>& result);
// `phase`: "retention" or "consolidation".
void log_lock_contention(dovek_memory::MemoryScope scope, std::string_view phase);
void log_extraction_failure(const MemoryJob& job, std::string_view category, Instant job_start);
struct ExtractionSuccess {
  uint64_t input_bytes = 0;
  uint64_t result_count = 0;  // candidates over the chunk's notes
  uint64_t note_count = 0;
  uint64_t output_bytes = 0;
  uint64_t redaction_count = 0;
};
void log_extraction_success(const MemoryJob& job, const ExtractionSuccess& figures, Instant chunk_start);

}  // namespace dovek_runtime::memory_worker
