#pragma once

// Input a user sends while a turn runs: queued by the steer request, taken by the engine at the
// points of its tool loop where new input may enter, and settled when the turn ends. The
// subscribers learn what became of each input: `TurnSteered` when it joined the conversation,
// `SteerFinished` when it was settled (retained or not). The queue lives on the session's loop;
// the input being taken is the engine's, touched by its calls one after another.

#include <deque>
#include <optional>
#include <string>

#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-core/session/turns/steering.h"

namespace dovek_app_server::live::steering {

class Steering final : public dovek_core::session::steering::TurnInputSource {
 public:
  Steering(std::string thread_id, std::string turn_id, subscribers::Subscribers subscribers,
           backend::SessionLoop loop = backend::SessionLoop(std::nullopt))
      : thread_id_(std::move(thread_id)),
        turn_id_(std::move(turn_id)),
        subscribers_(std::move(subscribers)),
        state_(std::move(loop)) {}

  const std::string& turn_id() const { return turn_id_; }

  // Queues admitted input; only while the turn it belongs to still runs (the caller checks).
  void push(std::string input_id, dovek_core::session::UserInput input);
  // Every input never taken goes back to its sender, oldest first, as not retained; on the
  // session's loop.
  void return_untaken();
  // The id of the latest input that stayed in the conversation.
  [[nodiscard]] dovek_async::Async<std::optional<std::string>> last_retained_input() const;

  [[nodiscard]] dovek_async::Async<
      std::expected<std::optional<dovek_core::session::UserInput>, dovek_core::error::DovekError>>
  next_input(dovek_core::session::ChatSession& session, dovek_execution_contracts::cancel::CancelToken cancel) override;
  void committed(size_t history_before) override;
  dovek_async::Async<void> finished(dovek_core::session::ChatSession& session, dovek_core::session::UserInput input,
                                    bool retained) override;

 private:
  struct Queued {
    std::string input_id;
    dovek_core::session::UserInput input;
  };
  struct Current {
    std::string input_id;
    std::string text;
  };
  // On the session's loop.
  void steer_finished(const std::string& input_id, bool retained) const;
  // Sends `frame` on the session's loop: in place there, queued from elsewhere.
  void tell(dovek_protocol::v1::ServerFrame frame) const;

  const std::string thread_id_;
  const std::string turn_id_;
  subscribers::Subscribers subscribers_;
  struct State {
    std::deque<Queued> queue;
    std::optional<std::string> retained;
  };
  backend::SessionActor<State> state_;
  std::optional<Current> current_;
};

}  // namespace dovek_app_server::live::steering
