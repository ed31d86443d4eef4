#pragma once

// One holder at a time of a piece of work that belongs to a session, kept on the session's loop:
// the mark and its waiters live there, so nothing else guards them. A holder on another loop
// waits there for its turn and goes on at home; letting go is posted back.

#include <memory>
#include <optional>
#include <utility>

#include "async/fwd.h"
#include "dovek-app-server/backend/session_loop.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_app_server::live {

class LoopHold {
 public:
  explicit LoopHold(backend::SessionLoop loop);

  class Held;
  // Waits until nobody holds it, then holds it until the result goes.
  [[nodiscard]] dovek_async::Async<Held> hold() const;
  // Whether somebody holds it, as the loop sees it now.
  [[nodiscard]] dovek_async::Async<bool> held() const;

 private:
  struct Mark {
    Mark();
    bool busy = false;
    std::shared_ptr<dovek_async::Waiters> freed;  // told when it stops being busy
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
