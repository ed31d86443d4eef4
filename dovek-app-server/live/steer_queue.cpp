#include "dovek-app-server/live/steer_queue.h"

#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/writer.h"

namespace dovek_app_server::live::steering {

namespace v1 = dovek_protocol::v1;
using dovek_core::session::UserInput;

namespace {

v1::ServerFrame steer_frame(v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  return f;
}

}  // namespace

void Steering::push(std::string input_id, UserInput input) {
  state_.post([queued = std::make_shared<Queued>(Queued{std::move(input_id), std::move(input)})](State& state) {
    state.queue.push_back(std::move(*queued));
  });
}

void Steering::steer_finished(const std::string& input_id, bool retained) const {
  v1::Notification n;
  n.set_steer_finished() = v1::SteerFinished{.thread_id = thread_id_, .input_id = input_id, .retained = retained};
  (void)subscribers_.send(steer_frame(std::move(n)));
}

void Steering::tell(v1::ServerFrame frame) const {
  // The engine may reach the source from another loop of the runtime than the session's.
  state_.loop().post([subscribers = subscribers_, frame = std::move(frame)] { (void)subscribers.send(frame); });
}

void Steering::return_untaken() {
  std::deque<Queued> untaken;
  untaken.swap(state_.on_loop().queue);
  for (const auto& q : untaken) steer_finished(q.input_id, /*retained=*/false);
}

dovek_async::Async<std::optional<std::string>> Steering::last_retained_input() const {
  auto reading = state_.call([](State& state) { return state.retained; });
  co_return co_await std::move(reading);
}

dovek_async::Async<std::expected<std::optional<UserInput>, dovek_core::error::DovekError>> Steering::next_input(
    dovek_core::session::ChatSession& session, dovek_execution_contracts::cancel::CancelToken cancel) {
  (void)cancel;
  auto taking = state_.call([](State& state) {
    std::optional<Queued> next;
    if (state.queue.empty()) return next;
    next = std::move(state.queue.front());
    state.queue.pop_front();
    return next;
  });
  auto next = co_await std::move(taking);
  if (!next) co_return std::optional<UserInput>();
  current_ = Current{next->input_id, next->input.text};
  // The records written from here on belong to the steered input; the session's recency stays
  // the turn's own.
  if (session.writer) session.writer->set_turn_id(next->input_id);
  co_return std::optional<UserInput>(std::move(next->input));
}

void Steering::committed(size_t history_before) {
  (void)history_before;
  const auto& current = current_;
  if (!current) return;
  v1::Notification n;
  n.set_turn_steered() = v1::TurnSteered{
      .thread_id = thread_id_, .turn_id = turn_id_, .input_id = current->input_id, .text = current->text};
  tell(steer_frame(std::move(n)));
}

dovek_async::Async<void> Steering::finished(dovek_core::session::ChatSession& session, UserInput input, bool retained) {
  (void)session;
  (void)input;
  auto current = std::exchange(current_, std::nullopt);
  if (!current) co_return;
  // Kept and told on the session's loop, whatever loop the engine finishes the input on.
  auto ending = state_.call([this, id = current->input_id, retained](State& state) {
    if (retained) state.retained = id;
    steer_finished(id, retained);
  });
  co_await std::move(ending);
}

}  // namespace dovek_app_server::live::steering
