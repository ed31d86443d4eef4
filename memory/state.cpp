#include "memory/state.h"

#include "formats/record.h"

namespace dovek_memory::state {

// The array form of a record must hold the optionals below; the other fields fall back to their
// defaults when the array ends early.

constexpr auto describe(dovek_formats::tag_t<LearningCounts>) {
  using namespace dovek_formats;
  return record<LearningCounts>("LearningCounts", req("ineligible_ranges", &LearningCounts::ineligible_ranges),
                                req("abstentions", &LearningCounts::abstentions),
                                req("rejected_candidates", &LearningCounts::rejected_candidates),
                                req("published_accounts", &LearningCounts::published_accounts),
                                req("failed_attempts", &LearningCounts::failed_attempts));
}

constexpr auto describe(dovek_formats::tag_t<MemoryFailure>) {
  using namespace dovek_formats;
  return record<MemoryFailure>("MemoryFailure", req("category", &MemoryFailure::category),
                               req("occurred_at", &MemoryFailure::occurred_at));
}

constexpr auto describe(dovek_formats::tag_t<MemorySessionState>) {
  using namespace dovek_formats;
  return record<MemorySessionState>("MemorySessionState", req("processed_byte", &MemorySessionState::processed_byte),
                                    opt("last_byte_start", &MemorySessionState::last_byte_start, kSeqRequired),
                                    opt("last_content_hash", &MemorySessionState::last_content_hash, kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<MemoryScopeState>) {
  using namespace dovek_formats;
  return record<MemoryScopeState>("MemoryScopeState", def("learning", &MemoryScopeState::learning),
                                  def("task_titles", &MemoryScopeState::task_titles, kSkipIfEmpty),
                                  def("corrections", &MemoryScopeState::corrections, kSkipIfEmpty),
                                  opt("last_consolidated_at", &MemoryScopeState::last_consolidated_at, kSeqRequired),
                                  def("consumed_raw_ids", &MemoryScopeState::consumed_raw_ids),
                                  opt("last_extraction_error", &MemoryScopeState::last_extraction_error),
                                  opt("last_consolidation_error", &MemoryScopeState::last_consolidation_error));
}

constexpr auto describe(dovek_formats::tag_t<MemoryState>) {
  using namespace dovek_formats;
  return record<MemoryState>("MemoryState", req("version", &MemoryState::version),
                             def("sessions", &MemoryState::sessions), def("scopes", &MemoryState::scopes),
                             def("recent_raw_files", &MemoryState::recent_raw_files));
}

std::expected<MemoryState, MemoryError> MemoryState::parse_bytes(std::string_view bytes) {
  auto read = dovek_formats::from_json<MemoryState>(bytes);
  if (!read) return std::unexpected(MemoryError(std::move(read.error())));
  if (read->version != kStateVersion) return std::unexpected(MemoryError::UnsupportedStateVersion{read->version});
  return std::move(*read);
}

std::expected<std::string, MemoryError> MemoryState::to_json() const {
  std::string out;
  try {
    dovek_formats::Writer w(out, /*pretty=*/true);
    dovek_formats::write(w, *this);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(MemoryError(dovek_formats::ReadError{.message = f.message}));
  }
  out.push_back('\n');
  return out;
}

void MemoryState::advance_session(std::string_view session_id, uint64_t byte_start, uint64_t byte_end,
                                  std::string content_hash) {
  MemorySessionState& entry = sessions[std::string(session_id)];
  if (byte_end < entry.processed_byte) return;
  entry.processed_byte = byte_end;
  entry.last_byte_start = byte_start;
  entry.last_content_hash = std::move(content_hash);
}

}  // namespace dovek_memory::state
