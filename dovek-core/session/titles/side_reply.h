#pragma once

// One-shot model answers outside a turn: a session title, a suggested next message. The answer
// is read whole, within 4,096 bytes, and only a stream that finished counts.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "execution-contracts/cancel.h"

namespace dovek_core::session {
struct PreparedRequest;
}  // namespace dovek_core::session

namespace dovek_core::session::side_reply {

inline constexpr size_t kMaxAnswerBytes = 4096;

// Why an answer is not usable.
enum class Unusable : uint8_t { TooLong, ToolCall, Unfinished };

// The answer text, or why it is unusable; gateway failures as errors. `token` is sent only to a
// provider that takes one. Awaited on the caller's loop, which holds no thread while the model
// answers; `request` outlives it.
using Answer = std::expected<std::string, Unusable>;
[[nodiscard]] dovek_async::Async<std::expected<Answer, DovekError>> read_answer_async(
    const PreparedRequest& request, std::string token, dovek_execution_contracts::cancel::CancelToken cancel);

// The same on a plain thread (or the blocking pool), which it blocks.
[[nodiscard]] std::expected<std::expected<std::string, Unusable>, DovekError> read_answer(
    const PreparedRequest& request, const std::string& token,
    const dovek_execution_contracts::cancel::CancelToken& cancel);

}  // namespace dovek_core::session::side_reply

namespace dovek_core::session::title {

// The title the model wrote for `request` (from ChatSession::title_request); blocks.
[[nodiscard]] std::expected<std::string, DovekError> generate_title(
    const PreparedRequest& request, const std::string& token,
    const dovek_execution_contracts::cancel::CancelToken& cancel);

// The same, awaited on the caller's loop.
[[nodiscard]] dovek_async::Async<std::expected<std::string, DovekError>> generate_title_async(
    const PreparedRequest& request, std::string token, dovek_execution_contracts::cancel::CancelToken cancel);

}  // namespace dovek_core::session::title

namespace dovek_core::session::suggestion {

// The suggested next message for `request` (from ChatSession::suggestion_request); none when the
// model gave nothing usable.
[[nodiscard]] std::expected<std::optional<std::string>, DovekError> run_suggestion(
    const PreparedRequest& request, const std::string& token,
    const dovek_execution_contracts::cancel::CancelToken& cancel);

// The same, awaited on the caller's loop.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, DovekError>> run_suggestion_async(
    const PreparedRequest& request, std::string token, dovek_execution_contracts::cancel::CancelToken cancel);

}  // namespace dovek_core::session::suggestion
