/*
 * Fetches one page of saved sessions by sending a list request and awaiting the reply, with each
 * failure returned as a ServerTurnError value.
 */
#include "dovek-tui/server_session/sessions.h"

#include "async/awaitable.h"

namespace dovek_tui::server_session::sessions {

namespace v1 = dovek_protocol::v1;

// Both parameters are taken by value, so the coroutine frame owns them and they outlive the
// caller's arguments while it is suspended.
dovek_async::Async<std::expected<Page, ServerTurnError>> list_page(dovek_client::SessionClient client,
                                                                   std::optional<std::string> before) {
  using Result = std::expected<Page, ServerTurnError>;
  v1::Request request;
  request.set_session_list_request().before = std::move(before);
  auto op = client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error())));
  auto* listed = reply->session_list_response();
  // A reply did arrive, but of another kind than a session list.
  if (!listed) co_return Result(std::unexpected(ServerTurnError{std::string(kNotListed)}));
  co_return Result(Page{std::move(listed->sessions), std::move(listed->next_cursor)});
}

}  // namespace dovek_tui::server_session::sessions
