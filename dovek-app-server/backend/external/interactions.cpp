/*
 * Serves one request of the agent from arrival to reply. interaction_task hands the event to
 * serve_request, which picks the path by event type: questions and approvals go to the session's
 * prompters, and what cannot be shown is declined and the turn stopped. A failure returned along
 * the way ends the native turn with its text, so a path that has already dealt with its own
 * failure returns success. The cancel token and the turn ids tie each request to the turn it came
 * from, since that turn may end while a client is still deciding.
 */
#include "dovek-app-server/backend/external/interactions.h"

#include <algorithm>
#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/user_input.h"
#include "formats/record.h"

namespace dovek_app_server::backend::external::interactions {

namespace {

namespace ev = dovek_harness::event;
using Json = dovek_formats::json::Value;
using dovek_tools::approval::ApprovalDecision;
using dovek_tools::approval::ApprovalRequest;

// The result refers into `request`, so the event must outlive it. An event without a handle gets
// the static empty value, which keeps the reference valid.
const Json& native_request_handle(const ev::Event& request) {
  static const Json none;
  if (const auto* q = std::get_if<ev::Question>(&request)) return q->request_id;
  if (const auto* u = std::get_if<ev::UnsupportedRequest>(&request)) return u->request_id;
  if (const auto* c = std::get_if<ev::CommandApproval>(&request)) return c->request_id;
  if (const auto* t = std::get_if<ev::ToolApproval>(&request)) return t->request_id;
  return none;
}

// Stops the turn because its request could not be served; the turn keeps an earlier failure.
dovek_async::Async<void> stop_unsupported(std::shared_ptr<const ExternalSession> session, std::string native_id) {
  // The native id is compared under the state because the turn may have ended, or another begun,
  // since the request arrived; then nothing is stopped.
  auto stopping = session->with_state([&](ExternalState& s) -> std::optional<std::string> {
    if (!s.turn || s.turn->native_id != native_id) return std::nullopt;
    if (!s.turn->failure) s.turn->failure = kUnsupported;
    return s.turn->id;
  });
  auto turn_id = co_await std::move(stopping);
  if (!turn_id) co_return;
  // Set before the interrupt is awaited, so it is already in place while the agent has not
  // replied.
  session->interrupt_backstop(*turn_id);
  auto agent = session->driver();
  auto interrupting = agent->interrupt(native_id);
  // If the interrupt itself fails, no end of turn can be counted on from the agent, so the turn is
  // finished here with the error.
  if (auto done = co_await std::move(interrupting); !done) {
    auto finishing = session->finish_turn(native_id, done.error().text());
    co_await std::move(finishing);
  }
}

// Declines the request at the agent (whatever comes of it) and stops the turn.
dovek_async::Async<void> refuse_request(std::shared_ptr<const ExternalSession> session, const std::string& native_id,
                                        const Json& handle) {
  {
    // The block drops this reference to the agent before the turn is stopped.
    auto agent = session->driver();
    auto declining = agent->respond(handle);
    (void)co_await std::move(declining);
  }
  auto stopping = stop_unsupported(session, native_id);
  co_await std::move(stopping);
}

dovek_async::Async<AgentDone> ask_approval(std::shared_ptr<const ExternalSession> session, ApprovalRequest prompt,
                                           Json handle, CancelToken cancel, std::string turn_id, bool interactive) {
  // Stays false unless a client decides Approve, so a turn that is not interactive sends a denial
  // without asking anyone.
  bool approved = false;
  if (interactive) {
    auto asking = session->approvals().approve(std::move(prompt), cancel);
    approved = co_await std::move(asking) == ApprovalDecision::Approve;
  }
  // The turn ended meanwhile: the agent no longer waits for this answer.
  if (cancel.is_cancelled()) co_return AgentDone{};
  AgentDone sent;
  {
    auto agent = session->driver();
    auto sending = agent->approve(std::move(handle), approved);
    sent = co_await std::move(sending);
  }
  // A denial should end the native turn; the backstop covers an agent that goes on.
  if (!approved) session->interrupt_backstop(std::move(turn_id));
  co_return sent;
}

// `request` refers to the event held in serve_request's frame, which lives on because
// serve_request awaits this call.
dovek_async::Async<AgentDone> ask_questions(std::shared_ptr<const ExternalSession> session, std::string native_id,
                                            std::string turn_id, const ev::Question& request, CancelToken cancel,
                                            bool interactive) {
  std::optional<RequestUserInputArgs> args;
  if (interactive) args = question_args(request.questions);
  // Empty both for a turn that is not interactive and for questions that question_args turns down;
  // the two are refused alike.
  if (!args) {
    auto refusing = refuse_request(session, native_id, request.request_id);
    co_await std::move(refusing);
    // Success, because refuse_request has already stopped the turn; an error here would make
    // interaction_task finish it again.
    co_return AgentDone{};
  }
  auto asking = session->questions().request_user_input(std::move(*args), cancel);
  auto answered = co_await std::move(asking);
  auto agent = session->driver();
  // The client declined or the wait was cancelled. The agent is told first and then interrupted,
  // and no failure is recorded on the turn, so it can end as cancelled and not as failed.
  if (!answered) {
    auto declining = agent->respond(request.request_id);
    (void)co_await std::move(declining);
    auto interrupting = agent->interrupt(native_id);
    auto done = co_await std::move(interrupting);
    agent.reset();
    session->interrupt_backstop(std::move(turn_id));
    co_return done;
  }
  auto sending = agent->answer(request.request_id, answers_of(*answered));
  co_return co_await std::move(sending);
}

// The event is taken by value, so the pointers that get_if gives stay valid across the awaits
// below.
dovek_async::Async<AgentDone> serve_request(std::shared_ptr<const ExternalSession> session, std::string native_id,
                                            std::string turn_id, ev::Event request, CancelToken cancel,
                                            bool interactive) {
  if (const auto* q = std::get_if<ev::Question>(&request)) {
    auto asking = ask_questions(session, std::move(native_id), std::move(turn_id), *q, std::move(cancel), interactive);
    co_return co_await std::move(asking);
  }
  if (const auto* c = std::get_if<ev::CommandApproval>(&request)) {
    // Both answers must be on offer, or a client's denial could not be sent. With {"accept",
    // "cancel"} the command is asked about; with {"accept"} alone it falls through to the refusal
    // at the end.
    const bool accept = std::find(c->decisions.begin(), c->decisions.end(), "accept") != c->decisions.end();
    const bool decline = std::find(c->decisions.begin(), c->decisions.end(), "cancel") != c->decisions.end();
    if (accept && decline) {
      ApprovalRequest prompt{ApprovalRequest::ExternalCommand{c->command, c->cwd}};
      auto asking =
          ask_approval(session, std::move(prompt), c->request_id, std::move(cancel), std::move(turn_id), interactive);
      co_return co_await std::move(asking);
    }
  } else if (const auto* t = std::get_if<ev::ToolApproval>(&request)) {
    ApprovalRequest prompt{ApprovalRequest::ExternalTool{t->tool, t->cwd, dovek_formats::to_json(t->input)}};
    auto asking =
        ask_approval(session, std::move(prompt), t->request_id, std::move(cancel), std::move(turn_id), interactive);
    co_return co_await std::move(asking);
  } else if (!std::holds_alternative<ev::UnsupportedRequest>(request)) {
    // Other events ask for nothing, so there is no handle to reply to.
    co_return AgentDone{};
  }
  auto refusing = refuse_request(session, native_id, native_request_handle(request));
  co_await std::move(refusing);
  co_return AgentDone{};
}

}  // namespace

std::optional<RequestUserInputArgs> question_args(const Json& questions) {
  if (!questions.is_array()) return std::nullopt;
  for (const auto& q : questions.as_array()) {
    // Entries that are not objects are passed over in the search for secrets and left for
    // from_value to judge.
    if (!q.is_object()) continue;
    const auto* secret = q.find("isSecret");
    // One secret question rejects the whole set, as the agent waits for a single reply to all of
    // them.
    if (secret && secret->is_bool() && secret->as_bool()) return std::nullopt;
  }
  // The arguments are read from an object, so the bare array [q1, q2] becomes {"questions": [q1,
  // q2]}.
  dovek_formats::json::Object wrapped;
  wrapped.emplace("questions", questions);
  auto read = dovek_formats::from_value<RequestUserInputArgs>(Json(std::move(wrapped)));
  if (!read) return std::nullopt;
  read->auto_resolution_ms.reset();
  return std::move(*read);
}

Answers answers_of(const RequestUserInputResponse& response) {
  Answers out;
  for (const auto& [id, given] : response.answers) out.emplace(id, given.answers);
  return out;
}

dovek_async::Async<void> interaction_task(std::shared_ptr<const ExternalSession> session, std::string native_id,
                                          std::string turn_id, ev::Event request, CancelToken cancel, bool interactive,
                                          InteractionPermit permit) {
  // The native id is copied, not moved, because it is needed again below if serving fails. The
  // permit stays in this coroutine's frame until serving and any finishing of the turn are over.
  auto serving =
      serve_request(session, native_id, std::move(turn_id), std::move(request), std::move(cancel), interactive);
  if (auto done = co_await std::move(serving); !done) {
    auto finishing = session->finish_turn(native_id, done.error().text());
    co_await std::move(finishing);
  }
  (void)permit;
}

}  // namespace dovek_app_server::backend::external::interactions
