/*
 * Lists and stops a thread's background processes, one request each. Both functions wait for the
 * session to be ready, send a request for its thread and turn the reply into a result; a session
 * that failed or was lost ends them before anything is sent. They differ on a reply of another
 * kind: listing reports it as a failure, stopping as success without a count.
 */
#include "dovek-chat/session/shell.h"

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"

namespace dovek_chat::session::shell {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<std::vector<v1::ShellProcess>, ServerTurnError>> list_processes(
    ServerSession& session) {
  using Result = std::expected<std::vector<v1::ShellProcess>, ServerTurnError>;
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(std::move(ready.error())));
  v1::Request request;
  request.set_shell_list_request().thread_id = ready->thread_id;
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error())));
  auto* listed = reply->shell_processes();
  if (!listed) co_return Result(std::unexpected(ServerTurnError{std::string(kNotListed)}));
  co_return Result(std::move(listed->processes));
}

dovek_async::Async<std::expected<std::optional<uint64_t>, std::string>> stop_processes(ServerSession& session) {
  using Result = std::expected<std::optional<uint64_t>, std::string>;
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(std::move(ready.error().message)));
  v1::Request request;
  request.set_shell_stop_request().thread_id = ready->thread_id;
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  // from_client also logs the client error; the caller gets the sentence alone.
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error()).message));
  auto* stopped = reply->shell_stopped();
  // Distinct from a count of 0, with which the server reports that it stopped nothing.
  if (!stopped) co_return Result(std::nullopt);
  co_return Result(std::optional<uint64_t>(stopped->count));
}

}  // namespace dovek_chat::session::shell
