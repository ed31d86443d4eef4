#pragma once

// The extraction model call: a fixed system message, the rendered transcript as the user
// message, and the streamed answer collected under strict limits. The answer text goes to
// dovek_memory::extraction::parse_extraction unchanged.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/envelope.h"

namespace dovek_config {
struct Config;
}

namespace dovek_execution_contracts::cancel {
class CancelToken;
}

namespace dovek_runtime::memory_worker::generation::extraction {

inline constexpr size_t kMaxAnswerBytes = 32768;
inline constexpr uint64_t kMaxOutputTokens = 4096;

// The four lines of the extraction instructions, joined by "\n", without a final newline.
std::string_view system_message();
// "Project scope available: yes" (or "no"), a blank line, then the transcript.
std::string user_message(std::string_view transcript, bool project_scope);
// The request of one extraction call for `model`.
dovek_core::gateway::chat::ChatRequest extraction_request(std::string model, std::string_view transcript,
                                                          bool project_scope);

// Sends the request to the configured gateway with `access_token` and collects the answer's text;
// blocks the calling thread until the stream ends or `cancel` is cancelled. A text over
// kMaxAnswerBytes, or any reasoning or tool-call event, fails the call; no partial text is returned.
[[nodiscard]] std::expected<std::string, dovek_core::DovekError> collect_memory_candidates(
    const std::string& access_token, const dovek_config::Config& config, const std::string& model,
    std::string_view transcript, bool project_scope, const dovek_execution_contracts::cancel::CancelToken& cancel);

// The same on a thread of its own, never one of the runtime's, while the caller awaits it; an
// aborted caller cancels the call and goes on once it has ended. `config` must outlive the call.
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_core::DovekError>> request_memory_candidates(
    std::string access_token, const dovek_config::Config& config, std::string model, std::string transcript,
    bool project_scope);

}  // namespace dovek_runtime::memory_worker::generation::extraction
