#pragma once

// The two background jobs after a turn: the suggested next prompt, and the whole output of tool
// calls whose results reached the interface shortened.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/session/route.h"
#include "dovek-client/cancel.h"
#include "dovek-client/client.h"

namespace dovek_chat::session::results {

inline constexpr std::chrono::seconds kSuggestionWait{30};
inline constexpr std::chrono::seconds kCancelWait{3};
inline constexpr uint64_t kWholeResultCap = 786'432;
inline constexpr std::string_view kCutNote = "\n(\u2026 the rest of this output is not shown)";

struct SuggestionInputs {
  std::string thread_id;
  std::string session_id;
  std::string turn_id;
  int64_t request_id = 0;
  dovek_client::SessionClient client;
  dovek_client::cancel::Cancellation cancel;
  app::event::AppEventSender events;
};

// Delivers at most one PromptSuggestion; otherwise tells the daemon to cancel the request.
[[nodiscard]] dovek_async::Async<void> suggestion(SuggestionInputs in,
                                                  std::chrono::steady_clock::duration wait = kSuggestionWait);

// Notes the call id of a ToolCallEnd whose result was cut short.
void record_shortened_result(dovek_chat::session::route::PendingResults& pending, const std::string& turn_id,
                             const dovek_protocol::v1::TurnEvent& event);
// Starts the whole-result fetch of the turn's shortened results, if it had any.
void fetch_whole_results(dovek_chat::session::route::PendingResults& pending, const std::string& turn_id,
                         const dovek_client::SessionClient& client, const std::string& thread_id,
                         const app::event::AppEventSender& events, const dovek_async::Executor& ex);
// Reads each call's whole result page by page and sends one WholeToolResult per call.
[[nodiscard]] dovek_async::Async<void> whole_results(std::vector<std::string> call_ids, std::string thread_id,
                                                     dovek_client::SessionClient client,
                                                     app::event::AppEventSender events);

}  // namespace dovek_chat::session::results
