#pragma once

// The client inputs a live session is preparing for a turn right now. While any is being
// prepared the session starts no work of its own; the last one to end hands the session to its
// next work. Closing the session ends every preparation and refuses new ones.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dovek-app-server/backend/session_loop.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::live {
inline constexpr const char* kSessionClosed = "Session is closed or input is already being prepared";
}  // namespace dovek_app_server::live

namespace dovek_app_server::live::next {

class Preparations;

// Held from before an input is prepared until its turn has begun or been given up.
class [[nodiscard]] Preparing {
 public:
  Preparing(Preparing&& other) noexcept;
  Preparing& operator=(Preparing&&) = delete;
  ~Preparing();

  const std::string& input_id() const { return input_id_; }
  // Whether the preparation was interrupted, or the session closed, meanwhile.
  bool cancelled() const { return cancel_.is_cancelled(); }

 private:
  friend class Preparations;
  struct State {
    std::unordered_map<std::string, dovek_execution_contracts::cancel::CancelToken> preparing;
    bool closed = false;
  };
  Preparing(backend::SessionActor<State> owner, std::string input_id,
            dovek_execution_contracts::cancel::CancelToken cancel, std::function<void()> on_idle);

  std::optional<backend::SessionActor<State>> owner_;
  std::string input_id_;
  dovek_execution_contracts::cancel::CancelToken cancel_;
  std::function<void()> on_idle_;
};

// On the session's loop, but for the end of a preparation, which is posted there.
class Preparations {
 public:
  explicit Preparations(backend::SessionLoop loop = backend::SessionLoop(std::nullopt)) : state_(std::move(loop)) {}

  // Marks `input_id` as being prepared; `on_idle` runs on the loop when its guard is the last to
  // go. "Session is closed or input is already being prepared" (code 4) after `close`, or while
  // the same id is being prepared.
  [[nodiscard]] std::expected<Preparing, dovek_protocol::v1::Error> begin(std::string input_id,
                                                                          std::function<void()> on_idle) const;
  // Cancels the preparation of `input_id`, or of every input without one; whether any was.
  bool interrupt(std::optional<std::string_view> input_id) const;
  // Nothing is being prepared and the session is open.
  bool can_start() const;
  // Refuses every later preparation and cancels those under way. Once.
  void close() const;

 private:
  using State = Preparing::State;
  backend::SessionActor<State> state_;
};

}  // namespace dovek_app_server::live::next
