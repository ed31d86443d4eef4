#pragma once

// Free functions of compaction: the summary check and the handling of a summary request that
// overflows the context.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-core/error.h"
#include "mirel-core/completion/message.h"

namespace dovek_core::session::compact {

inline constexpr std::string_view kHandoffIntroduction =
    "Another language model started to solve this problem and produced a summary of the conversation so far. You "
    "also have access to the current workspace state. Use this summary to build on the work that has already been "
    "done and avoid duplicating work.";

inline constexpr std::string_view kCompactionPrompt =
    "You are performing a context checkpoint compaction. Create a handoff summary for another language model that "
    "will resume the task.\n"
    "\n"
    "Include:\n"
    "- Current progress and key decisions made, distinguishing completed work from attempted work\n"
    "- Important context, constraints, or user preferences\n"
    "- What remains to be done as clear next steps, including unresolved verifier failures and unfinished plan items\n"
    "- Critical data, examples, files, commands, or references needed to continue\n"
    "\n"
    "Do not claim an edit or command succeeded without its tool result. Keep user constraints and unresolved failures "
    "explicit.\n"
    "\n"
    "Be concise, structured, and focused on helping the next model continue without repeating work.\n";

// Characters / 4, rounded up.
uint64_t estimate_tokens(std::string_view text);

// The trimmed summary, or EmptyCompactionSummary.
[[nodiscard]] std::expected<std::string, DovekError> normalize_summary(std::string_view reply);

// A gateway error with status 400, 413 or 422 that names a context overflow.
bool is_context_overflow_error(const DovekError& error);

// Drops the messages before the first user message with text at index 1 or later.
bool trim_compaction_prefix(std::vector<mirel_core::completion::message::Message>& messages);
// Where successive trims would start the messages: each index from 1 on of a user message with
// text, in order. Trimming k times keeps the messages from the k-th of them.
std::vector<size_t> compaction_cut_points(const std::vector<mirel_core::completion::message::Message>& messages);

}  // namespace dovek_core::session::compact
