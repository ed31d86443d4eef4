/*
 * Answers one request for a prediction of the user's next message: interactive check, admission by
 * id, generation, response. Two tokens carry the stop: the admitted request's own, cancelled by a
 * newer id or a cancel, forwards into `stop`, which a detached timer also cancels. Only refusals
 * are errors; an admitted request gets a response, its suggestion left empty when none was made in
 * time.
 */
#include "dovek-app-server/api/suggestions.h"

#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/suggestion.h"

namespace dovek_app_server::api::suggestions {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

namespace {

// Cancels `token` at the deadline unless it is cancelled before.
dovek_async::Async<void> deadline(CancelToken token) {
  auto race = dovek_async::first_of(dovek_async::sleep_for(kDeadline), token.cancelled());
  co_await std::move(race);
  token.cancel();
}

}  // namespace

dovek_async::Async<std::expected<v1::PromptSuggestionResponse, v1::Error>> suggest_prompt(
    std::shared_ptr<AppServer> app, v1::PromptSuggestionRequest request) {
  // Checked before `start`, so a refused client does not move the newest id.
  if (!app->interactive()) co_return std::unexpected(v1::Error{v1::ErrorCode::Forbidden, kNotInteractive});
  auto token = app->suggestions().start(static_cast<uint64_t>(request.request_id));
  if (!token) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kStale});
  v1::PromptSuggestionResponse response{.session_id = request.session_id,
                                        .turn_id = request.turn_id,
                                        .request_id = request.request_id,
                                        .suggestion = std::nullopt};
  // The generation watches one token: this request's, or the deadline's.
  CancelToken stop;
  auto forward = token->on_cancel([stop] { stop.cancel(); });
  dovek_async::detach(co_await dovek_async::current_executor(), deadline(stop));
  // Without a native session on the asked thread the response keeps its empty suggestion, though
  // the id is used up.
  if (auto session = app->native_session(); session && (*session)->thread_id() == request.thread_id) {
    auto op = live::generate_suggestion(
        *session, live::SuggestionHost{.credentials = app->credential_provider(), .blocking = &app->blocking()},
        request.session_id, request.turn_id, stop);
    auto made = co_await std::move(op);
    // Every failure of the generation is only a response without a suggestion.
    if (made && *made && !stop.is_cancelled()) response.suggestion = std::move(**made);
  }
  token->cancel();
  // Wakes the detached timer, which would otherwise sleep out the rest of its 30 seconds.
  stop.cancel();
  co_return response;
}

}  // namespace dovek_app_server::api::suggestions
