#pragma once

// Extraction: one byte range of one session transcript read into a bounded account of at most
// three finished exchanges (episodes), the exact texts an answer may cite, and the source every
// raw note made from the range carries; and the model's answer about it checked against those
// texts and turned into raw notes. Reading touches the transcript only; parsing touches nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/error.h"
#include "memory/raw.h"
#include "memory/state.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::extraction {

// The target of the warnings about skipped transcript lines and discarded candidates.
inline constexpr std::string_view kLogTarget = "dovek_memory::extraction";

inline constexpr size_t kReadChunkBytes = 8192;
inline constexpr size_t kMaxLineBytes = 65536;  // kept for decoding, the newline included
inline constexpr size_t kMaxSanitizedBytes = 4096;
inline constexpr size_t kMaxAppendBodyBytes = 4096;
inline constexpr size_t kMaxEpisodeBytes = 16384;
inline constexpr size_t kMaxToolResults = 16;
inline constexpr size_t kMaxToolNameBytes = 256;
inline constexpr size_t kMaxCheckCommandBytes = 160;
inline constexpr size_t kMaxCallIdBytes = 128;
inline constexpr size_t kMaxTranscriptBytes = 65536;
inline constexpr uint64_t kMaxEpisodes = 3;
inline constexpr size_t kMaxPriorTitleBytes = 120;

inline constexpr size_t kMaxAnswerBytes = 32768;
inline constexpr size_t kMaxProposedCandidates = 5;
inline constexpr size_t kMaxCandidateTextBytes = 2048;
inline constexpr size_t kMaxTitleBytes = 120;
inline constexpr size_t kMaxAccountBodyBytes = 2048;

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
inline constexpr std::string_view kNoReply = "NO_REPLY";

// A text the answer may cite.
struct EvidenceEntry {
  std::string text;
  bool is_check = false;  // an observed check rather than a user request

  friend bool operator==(const EvidenceEntry&, const EvidenceEntry&) = default;
};

struct ExtractionInput {
  raw::MemorySource source;
  std::string transcript;  // at most kMaxTranscriptBytes
  // "[REDACTED]" markers in the transcript as read, before prior accounts were added.
  uint64_t redaction_count = 0;
  std::set<std::string> prior_account_ids;
  // By label: "episode_N_user", or "episode_N_tool_M" for an observed check.
  std::map<std::string, EvidenceEntry> evidence;
  // The assistant's closing words, by episode number.
  std::map<uint64_t, std::string> outcomes;

  // Appends the lines of the project's recent task accounts that are not newer than this input,
  // as long as the transcript stays within its limit. On failure nothing is appended.
  [[nodiscard]] std::expected<void, MemoryError> attach_prior_tasks(const store::MemoryStore& store);

  friend bool operator==(const ExtractionInput&, const ExtractionInput&) = default;
};

// Reads the transcript bytes from `start` to `end` (exclusive). None when `start` is not below
// `end` (the file is not touched) or when nothing was consumed.
[[nodiscard]] std::expected<std::optional<ExtractionInput>, MemoryError> prepare_extraction(
    const std::filesystem::path& transcript, std::string_view session_id, uint64_t start, uint64_t end);

struct ExtractionOutcome {
  std::vector<raw::RawMemoryNote> notes;  // at most one per scope, global first
  state::LearningCounts learning;

  friend bool operator==(const ExtractionOutcome&, const ExtractionOutcome&) = default;
};

// Keeps of the model's answer only what the input's evidence supports word for word.
// `project_scope`: whether the job has a project scope (what the request told the model).
[[nodiscard]] std::expected<ExtractionOutcome, MemoryError> parse_extraction(const ExtractionInput& input,
                                                                             std::string_view answer,
                                                                             bool project_scope);

// The text with secret-looking values replaced by "[REDACTED]".
std::string redact_text(std::string_view text);
// redact_text, cut to kMaxSanitizedBytes on a character boundary.
std::string sanitize_text(std::string_view text);

}  // namespace dovek_memory::extraction
