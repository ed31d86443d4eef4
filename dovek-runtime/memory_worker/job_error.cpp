/*
 * Turns failures of extraction and consolidation into fixed category words, stores them as a
 * scope's status and writes the matching log events. The worker in task.cpp calls in after an
 * attempt, a chunk or a consolidation, and picks its retries by the same words. Storing a status
 * is best effort: a failed write never reaches the caller.
 */
#include "dovek-runtime/memory_worker/job_error.h"

#include <string>

#include "dovek-runtime/memory_worker.h"
#include "log/log.h"
#include "memory/store.h"
#include "memory/store/status.h"

namespace dovek_runtime::memory_worker {

namespace status = dovek_memory::store::status;
using dovek_memory::MemoryScope;

// The words are string literals, so the returned view stays valid after the error is gone.
// process_job compares them to decide on a retry, so renaming one here changes that decision too.
std::string_view MemoryJobError::category() const {
  struct Visit {
    std::string_view operator()(const Api&) const { return "api"; }
    std::string_view operator()(const Memory& m) const {
      // A contended lock gets its own word because process_job tries again after it, while other
      // store errors end the job.
      return m.error.is<dovek_memory::MemoryError::LockContended>() ? "lock_busy" : "memory";
    }
    std::string_view operator()(const HelperResponse&) const { return "helper_response"; }
    std::string_view operator()(const Credential&) const { return "unknown"; }
    std::string_view operator()(const Io&) const { return "unknown"; }
  };
  return std::visit(Visit{}, v);
}

uint64_t duration_ms(Instant start) {
  auto now = std::chrono::steady_clock::now();
  // Without this check a negative difference would turn into a huge unsigned number in the cast
  // below.
  if (now < start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Division drops the rest: 1,999,999 ns counts as 1 ms.
  return static_cast<uint64_t>(ns) / 1'000'000;
}

// Wall-clock time for stored timestamps; it can jump, so elapsed time is measured with duration_ms
// instead.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

std::string num(uint64_t n) { return std::to_string(n); }

}  // namespace

// The two scopes are written one after the other and independently: a failed write for the global
// scope does not keep the project's from being tried.
void record_job_error(const dovek_memory::store::MemoryStore& store, std::string_view category) {
  auto record = [&](MemoryScope scope) {
    auto done = status::record_operation_error(store, scope, status::MemoryOperation::Extraction, category, unix_now());
    // The event names the kind of the new failure, "memory", and not the category that could not
    // be stored.
    if (!done)
      dovek_log::debug(kLogTarget, "could not persist sanitized memory error category",
                       {{"operation", "memory_status"},
                        {"scope", dovek_memory::scope_name(scope)},
                        {"error_category", "memory"},
                        {"result_category", "error"}});
  };
  record(MemoryScope::Global);
  if (store.project()) record(MemoryScope::Project);
}

void clear_job_error(const dovek_memory::store::MemoryStore& store) {
  // The same status call as for an error, with nullopt in place of a category, is what clears the
  // entry.
  auto clear = [&](MemoryScope scope) {
    (void)status::record_operation_error(store, scope, status::MemoryOperation::Extraction, std::nullopt, unix_now());
  };
  clear(MemoryScope::Global);
  if (store.project()) clear(MemoryScope::Project);
}

void log_consolidation_result(const dovek_memory::store::MemoryStore& store, MemoryScope scope, Instant start,
                              const std::expected<ConsolidationOutcome, MemoryJobError>& result) {
  if (result) {
    // Skipped falls through to the return untouched, so an earlier failure stays visible until a
    // consolidation really goes through.
    if (*result == ConsolidationOutcome::Ran)
      (void)status::record_operation_error(store, scope, status::MemoryOperation::Consolidation, std::nullopt,
                                           unix_now());
    return;
  }
  const auto category = result.error().category();
  (void)status::record_operation_error(store, scope, status::MemoryOperation::Consolidation, category, unix_now());
  // Only the event depends on the log level; the status above has been written by then in either
  // case.
  if (dovek_log::enabled(dovek_log::Level::Warn, kLogTarget))
    dovek_log::warn(kLogTarget, "background memory consolidation failed",
                    {{"operation", "memory_consolidate"},
                     {"scope", dovek_memory::scope_name(scope)},
                     {"error_category", category},
                     {"duration_ms", num(duration_ms(start))},
                     {"result_category", "error"}});
}

// Contention is reported at debug level and leaves the stored status alone, since
// maybe_consolidate treats it as a skip and not as a failure.
void log_lock_contention(MemoryScope scope, std::string_view phase) {
  dovek_log::debug(kLogTarget, "background memory work skipped because another process owns the lock",
                   {{"operation", "memory_consolidate"},
                    {"scope", dovek_memory::scope_name(scope)},
                    {"phase", phase},
                    {"lock_state", "contended"},
                    {"result_category", "skipped"}});
}

// job_start is taken before the first attempt, so the duration reported for a second failure
// includes the first attempt and the pause between them.
void log_extraction_failure(const MemoryJob& job, std::string_view category, Instant job_start) {
  if (!dovek_log::enabled(dovek_log::Level::Warn, kLogTarget)) return;
  dovek_log::warn(kLogTarget, "background memory extraction failed",
                  {{"operation", "memory_extract"},
                   {"session_id", job.session_id},
                   {"error_category", category},
                   {"duration_ms", num(duration_ms(job_start))},
                   {"result_category", "error"}});
}

// Logged per chunk, so a long transcript gives several events. "success" goes by the notes, not
// the candidates: one note without candidates is a success with a result_count of 0.
void log_extraction_success(const MemoryJob& job, const ExtractionSuccess& figures, Instant chunk_start) {
  if (!dovek_log::enabled(dovek_log::Level::Debug, kLogTarget)) return;
  dovek_log::debug(kLogTarget, "background memory extraction completed",
                   {{"operation", "memory_extract"},
                    {"session_id", job.session_id},
                    {"input_bytes", num(figures.input_bytes)},
                    {"result_count", num(figures.result_count)},
                    {"output_bytes", num(figures.output_bytes)},
                    {"redaction_count", num(figures.redaction_count)},
                    {"duration_ms", num(duration_ms(chunk_start))},
                    {"result_category", figures.note_count > 0 ? "success" : "empty"}});
}

}  // namespace dovek_runtime::memory_worker
