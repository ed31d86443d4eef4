/*
 * Decides who may hold a session at a time: uses, which share it, attachments, which wait until no
 * use is left, and a retirement, which is granted only when nobody holds or awaits it. The counts
 * live in LoopState and are touched only on the session's loop, so they need no lock; those who
 * wait sleep on one list and check their condition again when woken. begin_use, begin_attach and
 * try_retire each give a guard whose destructor gives the hold back. Beside this stand the default
 * answers of a backend without a feature: an error, null or an empty value.
 */
#include "dovek-app-server/backend/session.h"

#include "async/awaitable.h"
#include "async/waiters.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/error.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend {

namespace v1 = dovek_protocol::v1;

v1::Error not_served() {
  return v1::Error{v1::ErrorCode::InvalidParams, "This action is not supported by the external agent backend"};
}

Session::Session(SessionLoop loop) : on_loop_(std::move(loop)) {}

// A new session counts as idle from its construction, so its idle time has a start even if it is
// never used.
Session::LoopState::LoopState()
    : idle_since(Instant::clock::now()), retired(std::make_shared<dovek_async::Waiters>()) {}

dovek_async::Async<std::optional<Session::Instant>> Session::idle_since() const {
  auto reading = on_loop_.call([](LoopState& st) { return std::optional<Instant>(st.idle_since); });
  co_return co_await std::move(reading);
}

void Session::mark_idle() const {
  // The time is taken at the call, not when the closure runs, so a busy loop does not make the
  // session look idle for a shorter time.
  on_loop_.post([at = Instant::clock::now()](LoopState& st) { st.idle_since = at; });
}

// Uses do not shut each other out, but an attachment does so from the moment it is asked for. With
// two uses open and an attachment waiting, a third use waits until both have ended and the
// attachment is gone too; otherwise a stream of new uses could hold the attachment off for good.
dovek_async::Async<Session::Use> Session::begin_use() const {
  auto taking = on_loop_.call([](LoopState& st) -> dovek_async::Async<void> {
    // Checked and counted on the loop with no wait between them.
    while (st.retiring || st.attaching > 0) {
      auto waiting = dovek_async::wait_until(st.retired, [&st] { return !st.retiring && st.attaching == 0; });
      co_await std::move(waiting);
    }
    ++st.uses;
  });
  co_await std::move(taking);
  co_return Use(on_loop_);
}

// Never waits: a use, another retirement or an attachment, even one still waiting, gives nullopt.
// Check and mark are one step on the loop, so no use can begin between them.
dovek_async::Async<std::optional<Session::Retirement>> Session::try_retire() const {
  auto trying = on_loop_.call([](LoopState& st) {
    if (st.uses > 0 || st.retiring || st.attaching > 0) return false;
    st.retiring = true;
    return true;
  });
  if (!co_await std::move(trying)) co_return std::nullopt;
  co_return Retirement(on_loop_);
}

dovek_async::Async<Session::Attachment> Session::begin_attach() const {
  auto taking = on_loop_.call([](LoopState& st) -> dovek_async::Async<void> {
    // Counted at once, so that no use begins after this one asked; given back if the wait is
    // cancelled.
    ++st.attaching;
    // A cancelled wait destroys the coroutine's frame and with it this object, which takes the
    // count back. The waiters are woken because a use may be held up by this count alone.
    struct Undo {
      LoopState& st;
      bool armed = true;
      ~Undo() {
        if (!armed) return;
        --st.attaching;
        st.retired->notify_all();
      }
    } undo{st};
    while (st.uses > 0 || st.retiring) {
      auto waiting = dovek_async::wait_until(st.retired, [&st] { return st.uses == 0 && !st.retiring; });
      co_await std::move(waiting);
    }
    // From here the count belongs to the Attachment, whose destructor gives it back; left armed,
    // it would be taken off twice.
    undo.armed = false;
  });
  co_await std::move(taking);
  co_return Attachment(on_loop_);
}

// The count is given back by a post, as a guard may be dropped away from the loop. Only the last
// use wakes the waiters: going from 2 to 1 changes nothing for an attachment, which needs 0.
Session::Use::~Use() {
  if (!on_loop_) return;
  on_loop_->post([](LoopState& st) {
    if (--st.uses == 0) st.retired->notify_all();
  });
}

Session::Attachment::~Attachment() {
  if (!on_loop_) return;
  on_loop_->post([](LoopState& st) {
    --st.attaching;
    st.retired->notify_all();
  });
}

// Wakes both uses and attachments, since each waits for a retirement to end.
Session::Retirement::~Retirement() {
  if (!on_loop_) return;
  on_loop_->post([](LoopState& st) {
    st.retiring = false;
    st.retired->notify_all();
  });
}

std::expected<std::shared_ptr<const live::LiveSession>, v1::Error> Session::own_engine() const {
  return std::unexpected(not_served());
}

dovek_async::Async<std::expected<v1::TurnStartResponse, v1::Error>> Session::start_turn(const Requester&,
                                                                                        v1::TurnStartRequest) const {
  co_return std::unexpected(not_served());
}

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> Session::steer_turn(const Requester&,
                                                                               v1::TurnSteerRequest) const {
  co_return std::unexpected(not_served());
}

dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> Session::rewind_turn(const Requester&,
                                                                                  v1::ThreadRewindRequest) const {
  co_return std::unexpected(not_served());
}

dovek_async::Async<std::expected<v1::Accepted, v1::Error>> Session::interrupt_turn(v1::TurnInterruptRequest) const {
  co_return std::unexpected(not_served());
}

dovek_async::Async<std::expected<v1::ThreadSettings, v1::Error>> Session::update_settings(
    const Requester&, v1::ThreadSettingsUpdateRequest) const {
  co_return std::unexpected(not_served());
}

dovek_async::Async<std::shared_ptr<external::Agent>> Session::agent() const { co_return nullptr; }

dovek_async::Async<std::optional<v1::ThreadStartRequest>> Session::fresh_start() const { co_return std::nullopt; }

dovek_async::Async<v1::ThreadInfo> Session::listed_thread() const {
  v1::ThreadInfo info;
  info.thread_id = thread_id();
  info.session_id = session_id();
  co_return info;
}

dovek_async::Async<std::shared_ptr<const Session>> Session::take_side() const { co_return nullptr; }

dovek_async::Async<std::optional<std::filesystem::path>> Session::listed_transcript() const { co_return std::nullopt; }

dovek_async::Async<std::shared_ptr<const Session>> Session::side_conversation() const { co_return nullptr; }

dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>>
Session::canvases_to_hand_over() const {
  co_return std::vector<canvas_recovery::OpenCanvas>{};
}

// A session without previews has nothing to retire, which counts as success.
dovek_async::Async<std::expected<void, std::string>> Session::retire_previews() const {
  co_return std::expected<void, std::string>{};
}

dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> Session::work_besides_previews() const {
  auto op = keeps_loaded();
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::backend
