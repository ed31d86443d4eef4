#include "dovek-chat/session/answers.h"

#include "async/awaitable.h"
#include "async/readiness.h"
#include "async/reply.h"

namespace dovek_chat::session::answers {

namespace v1 = dovek_protocol::v1;

namespace {

// Sends the answer and drops its outcome: a refused, failed or unanswered answer ends the task
// without a word, and the daemon then has no answer from this client for the prompt.
dovek_async::Async<void> send(const dovek_client::SessionClient& client, v1::Request request) {
  auto op = client.request(std::move(request));
  (void)co_await std::move(op);
}

// Waits for the reply or the withdrawal; true when the reply came first (with `value` set, or
// none when its channel closed empty). One wait for both, taking nothing: a reply that comes as
// the withdrawal wins stays with its receiver.
template <class T>
dovek_async::Async<bool> first_answer(dovek_async::ReplyReceiver<T>& reply,
                                      dovek_async::ReplyReceiver<dovek_chat::session::route::Unit>& withdrawal,
                                      std::optional<std::optional<T>>& value) {
  auto waiting = dovek_async::first_ready({reply.readiness(), withdrawal.readiness()});
  if (co_await std::move(waiting) != 0) co_return false;
  value.emplace(reply.try_receive());
  co_return true;
}

}  // namespace

dovek_async::Async<void> approval(bool shown,
                                  dovek_async::ReplyReceiver<dovek_tui::approval::overlay::PromptChoice> reply,
                                  std::string approval_id, app::event::AppEventSender events,
                                  dovek_client::SessionClient client,
                                  dovek_async::ReplyReceiver<dovek_chat::session::route::Unit> withdrawal) {
  v1::ApprovalDecision decision = v1::ApprovalDecision::Deny;
  if (shown) {
    std::optional<std::optional<dovek_tui::approval::overlay::PromptChoice>> value;
    auto op = first_answer(reply, withdrawal, value);
    const bool answered = co_await std::move(op);
    reply.close();
    withdrawal.close();
    if (!answered) {
      events.send(app::event::PromptWithdrawn{});
      co_return;
    }
    if (!value || !*value) co_return;
    decision = **value == dovek_tui::approval::overlay::PromptChoice::Accept ? v1::ApprovalDecision::Approve
                                                                             : v1::ApprovalDecision::Deny;
  }
  v1::Request request;
  request.set_approval_respond_request() = v1::ApprovalRespondRequest{std::move(approval_id), decision};
  auto op = send(client, std::move(request));
  co_await std::move(op);
}

dovek_async::Async<void> question(
    bool shown, dovek_async::ReplyReceiver<std::optional<dovek_tui::display::user_input::Answers>> reply,
    std::string request_id, app::event::AppEventSender events, dovek_client::SessionClient client,
    dovek_async::ReplyReceiver<dovek_chat::session::route::Unit> withdrawal) {
  v1::UserInputRespondRequest answer;
  answer.request_id = std::move(request_id);
  answer.declined = true;
  if (shown) {
    std::optional<std::optional<std::optional<dovek_tui::display::user_input::Answers>>> value;
    auto op = first_answer(reply, withdrawal, value);
    const bool answered = co_await std::move(op);
    reply.close();
    withdrawal.close();
    if (!answered) {
      events.send(app::event::PromptWithdrawn{});
      co_return;
    }
    if (!value || !*value) co_return;
    if (auto& answers = **value) {
      answer.declined = false;
      for (auto& [id, a] : answers->answers) answer.answers.emplace(id, std::move(a));
    }
  }
  v1::Request request;
  request.set_user_input_respond_request() = std::move(answer);
  auto op = send(client, std::move(request));
  co_await std::move(op);
}

}  // namespace dovek_chat::session::answers
