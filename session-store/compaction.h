#pragma once

// The transcript record of a context compaction: the summary and hand-off that replace the older
// history, and the evidence kept through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "session-store/records/format/images.h"
#include "session-store/records/shell_command.h"

namespace dovek_session_store::compaction {

enum class CompactionTrigger : uint8_t { Manual, Auto };

inline constexpr auto describe(dovek_formats::tag_t<CompactionTrigger>) {
  return dovek_formats::enumeration<CompactionTrigger>("CompactionTrigger", {"manual", "auto"});
}

// What remains of one tool call.
struct CompactionToolReceipt {
  std::string name;
  std::string arguments;
  std::string outcome;
  bool is_error = false;
  std::optional<shell_command::ShellCommandState> shell_state;
  std::optional<std::string> source_command;
  std::vector<std::string> committed_changes;  // written as [] when empty

  friend bool operator==(const CompactionToolReceipt&, const CompactionToolReceipt&) = default;
};

struct CompactionEvidence {
  std::vector<format::PersistedImage> attachments;   // left out when empty; null refused
  std::vector<std::string> user_messages;            // written as [] when empty
  std::vector<CompactionToolReceipt> tool_receipts;  // written as [] when empty

  friend bool operator==(const CompactionEvidence&, const CompactionEvidence&) = default;
};

// "compaction".
struct CompactionItem {
  static constexpr std::string_view kVariant = "Compaction";
  CompactionTrigger trigger = CompactionTrigger::Manual;
  std::string summary;
  std::string handoff;
  CompactionEvidence evidence;  // absent reads as empty evidence; null is refused
  uint64_t original_messages = 0;
  uint64_t kept_recent_messages = 0;
  std::optional<uint64_t> prompt_tokens_before;
  std::optional<uint64_t> prompt_tokens_after;

  friend bool operator==(const CompactionItem&, const CompactionItem&) = default;
};

}  // namespace dovek_session_store::compaction

DOVEK_DECLARE_CODEC(dovek_session_store::compaction::CompactionItem);

DOVEK_DECLARE_CODEC(dovek_session_store::compaction::CompactionToolReceipt);
DOVEK_DECLARE_CODEC(dovek_session_store::compaction::CompactionEvidence);
