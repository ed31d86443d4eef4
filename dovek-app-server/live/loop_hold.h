#pragma once

// One holder at a time of a piece of work that belongs to a session, in the order they asked: the
// session loop's own line of turns, reached from any loop. A holder on another loop waits there
// for its turn and goes on at home; letting go is posted back.

#include <memory>
#include <optional>
#include <utility>

#include "async/fwd.h"
#include "async/serial.h"
#include "dovek-app-server/backend/session_loop.h"

namespace dovek_app_server::live {

class LoopHold {
 public:
  explicit LoopHold(backend::SessionLoop loop);

  class Held;
  // Waits until nobody holds it, then holds it until the result goes.
  [[nodiscard]] dovek_async::Async<Held> hold() const;
  // Holds it when nobody holds it or waits for it, as the loop sees it now; none otherwise.
  [[nodiscard]] dovek_async::Async<std::optional<Held>> try_hold() const;
  // Whether somebody holds it, as the loop sees it now.
  [[nodiscard]] dovek_async::Async<bool> held() const;

 private:
  struct Mark {
    dovek_async::Serial line;
    std::optional<dovek_async::Serial::Turn> turn;  // the holder's
  };
  backend::SessionActor<Mark> mark_;
};

class [[nodiscard]] LoopHold::Held {
 public:
  // Holds nothing.
  Held() = default;
  Held(Held&& o) noexcept : mark_(std::exchange(o.mark_, std::nullopt)) {}
  Held& operator=(Held&& o) noexcept;
  ~Held() { release(); }
  // Lets go now; nothing once it holds nothing.
  void release();

 private:
  friend class LoopHold;
  explicit Held(backend::SessionActor<Mark> mark) : mark_(std::move(mark)) {}
  std::optional<backend::SessionActor<Mark>> mark_;
};

}  // namespace dovek_app_server::live
