#pragma once

// The session's bounded memory of what its tools did: one receipt per committed tool result,
// and the user messages that the last compaction kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json_value.h"
#include "session-store/compaction.h"
#include "session-store/records/shell_command.h"

namespace dovek_core::session::working_set {

using dovek_session_store::compaction::CompactionToolReceipt;

inline constexpr size_t kExcerptChars = 4096;

struct WorkingSet {
  // (position in the history when committed, receipt), oldest first; installed receipts have 0.
  std::vector<std::pair<uint64_t, CompactionToolReceipt>> receipts;
  std::vector<std::string> user_messages;

  void record_receipt(uint64_t position, std::string_view name, const dovek_formats::json::Value& arguments,
                      std::string_view result, bool is_error,
                      const std::optional<dovek_session_store::shell_command::ShellCommand>& shell,
                      const std::vector<std::string>& committed_changes);
  // Replaces everything by a compaction's evidence (attachments are not kept here).
  void install(const dovek_session_store::compaction::CompactionEvidence& evidence);

  friend bool operator==(const WorkingSet&, const WorkingSet&) = default;
};

// A receipt field kept near 4,096 characters: head and tail around an omission line.
std::string receipt_excerpt(std::string_view text);

// The receipt's text block for a hand-off; begins and ends with a line break.
std::string render_receipt(const CompactionToolReceipt& receipt);

// Whether the receipt counts as failed: an error, or a shell command that exited non-zero or
// was ended by a signal.
bool receipt_failed(const CompactionToolReceipt& receipt);

}  // namespace dovek_core::session::working_set
