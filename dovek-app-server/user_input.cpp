/*
 * Turns a tool's questions into a notification for the session's clients, and what comes back into
 * answers or an error. request_user_input builds the message and waits in prompts_, which supplies
 * the request id; respond passes a client's reply to the same prompts_ under that id, which ends
 * the wait. An empty Answer stands for a declined question on both sides.
 */
#include "dovek-app-server/user_input.h"

#include "async/awaitable.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::user_input {

namespace v1 = dovek_protocol::v1;
using dovek_tools::request_user_input::RequestUserInputPromptError;
using prompts::Audience;

std::shared_ptr<RemoteUserInputPrompter> RemoteUserInputPrompter::create(subscribers::Subscribers subscribers,
                                                                         std::optional<dovek_async::Loop> loop) {
  return std::make_shared<RemoteUserInputPrompter>(std::move(subscribers), Audience::All, kUserInputTimeout,
                                                   std::move(loop));
}

RemoteUserInputPrompter::RemoteUserInputPrompter(subscribers::Subscribers subscribers, Audience audience,
                                                 std::chrono::nanoseconds timeout,
                                                 std::optional<dovek_async::Loop> loop)
    : timeout_(timeout),
      prompts_(
          std::move(subscribers),
          [](const std::string& id) {
            v1::Notification n;
            n.set_user_input_resolved().request_id = id;
            return n;
          },
          audience, std::move(loop)) {}

dovek_async::Async<PromptResult> RemoteUserInputPrompter::request_user_input(RequestUserInputArgs args,
                                                                             CancelToken cancel) const {
  const auto cancelled = std::unexpected(RequestUserInputPromptError::Cancelled);
  // Fails before anything is sent when no client could answer. Native skips this check and leaves
  // the outcome to ask, so a missing native client ends as Cancelled, not Unsupported.
  if (prompts_.audience() == Audience::All && !prompts_.subscribers().answers_user_input()) {
    co_return std::unexpected(RequestUserInputPromptError::Unsupported);
  }
  std::optional<RequestUserInputResponse> automatic;
  // Has to run before args is moved into build. The number in auto_resolution_ms does not shorten
  // the wait, which is timeout_: it is passed on to the client, and its presence decides whether a
  // time-out gives answers or Cancelled.
  if (args.auto_resolution_ms) automatic = RequestUserInputResponse::auto_resolved(args);
  auto build = [args = std::move(args)](const std::string& id) {
    v1::Notification n;
    auto& asked = n.set_user_input_requested();
    asked.request_id = id;
    asked.auto_resolution_ms = args.auto_resolution_ms;
    for (const auto& q : args.questions) {
      auto& out = asked.questions.emplace_back();
      out.id = q.id;
      out.header = q.header;
      out.question = q.question;
      out.is_other = q.is_other;
      for (const auto& o : q.options) out.options.push_back({o.label, o.description});
    }
    return n;
  };
  auto op = prompts_.ask(std::move(build), prompts_.audience(), timeout_, std::move(cancel));
  auto asked = co_await std::move(op);
  using End = prompts::Asked<Answer>::End;
  if (asked.end == End::Answered) {
    // Two levels: End::Answered means the outer one is set, while the Answer inside it is empty
    // when the client declined.
    if (*asked.answer) co_return std::move(**asked.answer);
    co_return cancelled;  // declined
  }
  if (asked.end == End::TimedOut && automatic) co_return std::move(*automatic);
  co_return cancelled;
}

dovek_async::Async<bool> RemoteUserInputPrompter::respond(const v1::UserInputRespondRequest& request,
                                                          subscribers::ClientId client) const {
  Answer answer;
  if (!request.declined) {
    answer.emplace();
    for (const auto& [id, given] : request.answers) answer->answers[id].answers = given.answers;
  }
  return prompts_.respond(request.request_id, std::move(answer), client);
}

}  // namespace dovek_app_server::user_input
