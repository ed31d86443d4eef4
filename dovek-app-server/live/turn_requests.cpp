#include "dovek-app-server/live/turn_requests.h"

#include <utility>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> steer_turn(std::shared_ptr<const LiveSession> session,
                                                                      TurnHost host, v1::TurnSteerRequest request) {
  if (request.queue_next_turn)
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "This session does not support queued turns"});
  auto input = checked_input(session->thread_id(), request.thread_id, request.input);
  if (!input) co_return std::unexpected(input.error());
  std::optional<std::string_view> turn;
  if (request.turn_id) turn = *request.turn_id;
  const TurnState& state = session->turns();
  if (!state.steerable(turn)) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kNothingToSteer});
  // Prepared with no lock held, as input sent during a turn.
  const PrepareServices services = prepare_services(*session, host);
  auto preparation = prepare_input(services, *input, session->model(), /*during_turn=*/true);
  auto prepared = co_await std::move(preparation);
  if (!prepared) co_return std::unexpected(prepared.error());
  // The turn may have ended meanwhile: checked again, with the id claimed only as it is queued, on
  // the session's loop, where the turn hands back what it never took.
  auto queueing =
      session->loop().call([&] { return state.steer(turn, session->input_ids(), input->id, std::move(*prepared)); });
  if (auto queued = co_await std::move(queueing); !queued) co_return std::unexpected(queued.error());
  // The message's uploads went into the turn; until it took them they stayed, for a retry.
  if (!input->attachments.empty() && host.imports) {
    auto releasing = host.imports->release(input->id);
    co_await std::move(releasing);
  }
  co_return v1::Accepted{.accepted = true};
}

dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> rewind_turn(std::shared_ptr<const LiveSession> session,
                                                                         TurnHost host,
                                                                         v1::ThreadRewindRequest request) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  if (!host.runtime) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, "This server cannot run turns"});
  auto holding = session->turns().work_hold().hold();
  auto work = co_await std::move(holding);
  if (session->turns().running()) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kRewindWhileRunning});
  {
    auto chat_locking = session->conversation_hold().hold();
    auto held = co_await std::move(chat_locking);
    auto& chat = session->chat(held);
    if (request.replacement) {
      auto replacement = checked_input(session->thread_id(), session->thread_id(), request.replacement);
      if (!replacement) co_return std::unexpected(replacement.error());
      // The id is only looked at: the replacement is sent again as a message of its own.
      auto looking = session->loop().call([&] { return session->input_ids().contains(replacement->id); });
      if (co_await std::move(looking))
        co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "input id has already been used in this session"});
      // Prepared only to refuse, before anything is cut, a replacement that could not be sent;
      // what it prepared is dropped.
      const PrepareServices services = prepare_services(*session, host);
      auto preparation = prepare_input(services, *replacement, session->model(), /*during_turn=*/false);
      if (auto prepared = co_await std::move(preparation); !prepared) co_return std::unexpected(prepared.error());
    }
    auto pool = host.runtime->blocking_executor();
    auto finding =
        dovek_async::run_blocking(pool, [&chat, &request] { return chat.history_index_of_turn(request.turn_id); });
    auto at = co_await std::move(finding);
    if (!at) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, "Unable to read this session's history"});
    if (!*at || **at >= chat.history.size())
      co_return std::unexpected(v1::Error{v1::ErrorCode::NotFound, kMessageGone});
    auto cutting = dovek_async::run_blocking(pool, [&chat, count = **at] { chat.truncate_to(count); });
    co_await std::move(cutting);
    session->publish_settings(held);
  }
  work.release();
  v1::ServerFrame frame;
  frame.set_notification().set_thread_rewound() =
      v1::ThreadRewound{.thread_id = session->thread_id(), .turn_id = request.turn_id};
  // Sent before the reply goes, from the session's loop.
  auto telling = session->loop().call([&] { (void)session->subscribers().send(frame); });
  co_await std::move(telling);
  v1::ThreadInfo info = session->thread_info();
  auto reading = session->published_settings();
  info.settings = co_await std::move(reading);
  co_return info;
}

dovek_async::Async<std::expected<v1::TurnStartResponse, v1::Error>> LiveSession::start_turn(
    const backend::Requester& from, v1::TurnStartRequest request) const {
  auto op = start_turn_request(shared_from_this(), from.turn_host(), std::move(request));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> LiveSession::steer_turn(const backend::Requester& from,
                                                                                   v1::TurnSteerRequest request) const {
  auto op = live::steer_turn(shared_from_this(), from.turn_host(), std::move(request));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> LiveSession::rewind_turn(
    const backend::Requester& from, v1::ThreadRewindRequest request) const {
  auto op = live::rewind_turn(shared_from_this(), from.turn_host(), std::move(request));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> LiveSession::interrupt_turn(
    v1::TurnInterruptRequest request) const {
  // An interrupt never fails: one meant for another thread finds nothing here to stop.
  if (request.thread_id != thread_id()) co_return v1::Accepted{.accepted = false};
  std::optional<std::string_view> turn;
  if (request.turn_id) turn = *request.turn_id;
  // Input still being prepared for a turn is given up too.
  const bool stopped = turns().interrupt(turn);
  auto abandoning = loop().call([this, turn] { return turns().preparations().interrupt(turn); });
  const bool abandoned = co_await std::move(abandoning);
  co_return v1::Accepted{.accepted = stopped || abandoned};
}

}  // namespace dovek_app_server::live
