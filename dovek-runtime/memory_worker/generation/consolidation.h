#pragma once

// The consolidation model call: the fixed instructions and the JSON user message sent to the
// memory model, and the streamed answer collected as plain text under a byte limit. Anything in
// the stream but answer text (reasoning, tool calls) ends the call.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-core/error.h"

namespace dovek_config {
struct Config;
}

namespace dovek_runtime::memory_worker::generation::consolidation {

inline constexpr std::string_view kConsolidationSystemPrompt =
    "Consolidate durable local memory into self-contained learned topics.\n"
    "Return strict JSON only:\n"
    R"({"topics":[{"title":"...","body":"...","source_ids":["..."]}],"consumed_source_ids":["..."]})"
    "\n"
    "Merge duplicates, prefer newer evidence on conflicts, and preserve durable decisions, rationale, workflows, "
    "preferences, and recurring problem/solution pairs. Drop ephemeral status, transcript metadata, and facts "
    "readily rediscovered from source or Git. Every new candidate ID must appear exactly once in "
    "consumed_source_ids, including sources intentionally dropped. Topic source_ids must be non-empty and must "
    "retain the concrete candidate IDs supporting each claim, including those from existing_learned. Do not emit "
    "Markdown headings in title or credentials. Maximum 64 topics.";

// The collected answer text is at most this long.
inline constexpr size_t kMaxConsolidationAnswerBytes = 65536;

// Asks `model` at the gateway of `config` (its API address) to consolidate, with `access_token`
// as bearer, and gives the answer text unchanged, or the gateway's error; the call's own refusals
// are StreamInterrupted. No partial text is ever returned. The call blocks a thread of its own,
// never one of the runtime's.
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_core::DovekError>> generate_consolidation(
    std::string access_token, const dovek_config::Config& config, std::string model, std::string user_message);

}  // namespace dovek_runtime::memory_worker::generation::consolidation
