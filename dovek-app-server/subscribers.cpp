#include "dovek-app-server/subscribers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/waiters.h"
#include "dovek-app-server/subscribers/turn_log.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/uuid.h"
#include "session-store/format/title.h"
#include "text/utf8.h"

namespace dovek_app_server::subscribers {

namespace v1 = dovek_protocol::v1;

namespace {

// The revision cell, read from any loop.
struct Revision {
  std::atomic<uint64_t> value{0};
  std::atomic<bool> closed{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  void advance() {
    value.fetch_add(1, std::memory_order_acq_rel);
    waiters->notify_all();
  }
};

struct Attached {
  ClientId client;
  transport::Outbound outbound;
  Watcher watcher;
};

std::string new_token() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) {
    // Without a secure random source no token can be trusted; nothing sensible is left to do.
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  return id->to_string();
}

int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_turn_notification(const v1::ServerFrame& frame) {
  const auto* n = frame.notification();
  if (n == nullptr) return false;
  switch (n->event.number()) {
    case v1::Notification::kTurnStarted:
    case v1::Notification::kTurnEventNotification:
    case v1::Notification::kTurnCompleted:
    case v1::Notification::kTurnFailed:
      return true;
    default:
      return false;
  }
}

v1::ServerFrame notification_frame(v1::Notification n) {
  v1::ServerFrame frame;
  frame.set_notification() = std::move(n);
  return frame;
}

}  // namespace

// The attachment as readers see it, published whole by the owning loop at every change and read
// from anywhere: the prompters' and the hub's questions never wait for the fan-out.
struct View {
  std::optional<ClientId> client;  // none with nobody attached
  bool answers_user_input = false;
  bool local_interactive = false;
  bool native = false;
  std::optional<std::string> viewer_token;
};

// Whom a frame sent outside `send` may reach.
enum class Audience { Client, LocalInteractive, Native };

struct Subscribers::State {
  explicit State(std::optional<dovek_async::Loop> l) : loop(l) {}

  // The owner, on which everything below but the published parts is touched; none: the caller.
  const std::optional<dovek_async::Loop> loop;
  turn_log::TurnLog turn_log;
  Activity activity;
  size_t preview_chars = 0;
  std::optional<std::string> viewer_token;
  std::optional<Attached> attached;
  // Published by the owner, read from anywhere.
  std::shared_ptr<Revision> revision = std::make_shared<Revision>();
  std::atomic<std::shared_ptr<const View>> view{std::make_shared<const View>()};
  std::atomic<std::shared_ptr<const Activity>> seen_activity{std::make_shared<const Activity>()};

  ~State() {
    revision->closed.store(true, std::memory_order_release);
    revision->waiters->notify_all();
  }

  // A change from another loop would race with the owner's: builds with assertions refuse it.
  void on_owner() const {
    dovek_async::expect_on_owner(loop, "a session's subscribers were changed off the session's loop");
  }

  // After every change of the attachment or the token: published before the revision moves, so
  // that whoever wakes at the move reads the new state.
  void changed() {
    auto v = std::make_shared<View>();
    if (attached) {
      v->client = attached->client;
      v->answers_user_input = attached->watcher.answers_user_input;
      v->local_interactive = attached->watcher.local_interactive;
      v->native = attached->watcher.native;
    }
    v->viewer_token = viewer_token;
    view.store(std::move(v), std::memory_order_release);
    revision->advance();
  }

  // A client that refuses the frame is detached.
  bool deliver(const v1::ServerFrame& frame) {
    if (attached && attached->outbound.send(frame)) return true;
    if (attached) {
      attached.reset();
      changed();
    }
    return false;
  }

  // Delivers outside `send` when the attached client is of `audience`; false when it is not.
  // Turn notifications are refused: they pass through `send`, which logs them. A native
  // announcement with nobody attached counts as told.
  bool deliver_to(Audience audience, ClientId client, const v1::ServerFrame& frame) {
    on_owner();
    if (audience != Audience::Native && is_turn_notification(frame)) return false;
    if (!attached) return audience == Audience::Native;
    switch (audience) {
      case Audience::Client:
        return attached->client == client && deliver(frame);
      case Audience::LocalInteractive:
        return attached->watcher.local_interactive && deliver(frame);
      case Audience::Native:
        if (!attached->watcher.native) return false;
        (void)deliver(frame);
        return true;
    }
    return false;
  }

  std::shared_ptr<const View> seen() const { return view.load(std::memory_order_acquire); }

  // Republishes the activity only when the notification changed it: the preview stops growing
  // at its limit and the event time moves once a second, so a long turn's deltas soon copy nothing.
  void note_activity(const v1::Notification& n) {
    auto& a = activity;
    bool moved = false;
    switch (n.event.number()) {
      case v1::Notification::kTurnStarted: {
        const auto* started = n.turn_started();
        const auto at = static_cast<int64_t>(started->created_at_unix_ms.value_or(0));
        a.last_turn_started_at = std::max(a.last_turn_started_at, at);
        a.preview.clear();
        preview_chars = 0;
        if (a.title.empty()) {
          if (const auto* message = started->user_message()) {
            a.title = dovek_session_store::format::derive_title(message->text);
          }
        }
        moved = true;
        break;
      }
      case v1::Notification::kTurnEventNotification: {
        if (preview_chars >= kPreviewChars) break;
        const auto& event = n.turn_event_notification()->event;
        if (!event || event->assistant_text() == nullptr) break;
        const auto part = dovek_text::first_chars(event->assistant_text()->text, kPreviewChars - preview_chars);
        a.preview.append(part);
        preview_chars += dovek_text::char_count(part);
        moved = !part.empty();
        break;
      }
      default:
        break;
    }
    switch (n.event.number()) {
      case v1::Notification::kTurnStarted:
      case v1::Notification::kTurnEventNotification:
      case v1::Notification::kTurnCompleted:
      case v1::Notification::kTurnFailed:
      case v1::Notification::kApprovalRequested:
      case v1::Notification::kUserInputRequested:
        if (const auto now = now_secs(); now != a.last_event_at) {
          a.last_event_at = now;
          moved = true;
        }
        break;
      default:
        break;
    }
    if (moved) seen_activity.store(std::make_shared<const Activity>(a), std::memory_order_release);
  }
};

Subscribers::Subscribers() : Subscribers(dovek_async::current_loop()) {}
Subscribers::Subscribers(std::optional<dovek_async::Loop> loop) : state_(std::make_shared<State>(loop)) {}
Subscribers::~Subscribers() = default;
Subscribers::Subscribers(const Subscribers&) = default;
Subscribers& Subscribers::operator=(const Subscribers&) = default;

void Subscribers::add(ClientId client, transport::Outbound outbound, Watcher watcher,
                      v1::ThreadStarted& started) const {
  auto& s = *state_;
  s.on_owner();
  std::string token = new_token();
  if (!started.thread) started.thread.emplace();
  started.thread->viewer_token = token;

  std::vector<v1::ServerFrame> batch;
  v1::Notification thread;
  thread.set_thread_started() = started;
  batch.push_back(notification_frame(std::move(thread)));
  for (auto& n : s.turn_log.catch_up()) batch.push_back(notification_frame(std::move(n)));
  // No live frame can reach the client before or among these: `send` runs on the same loop.
  if (!outbound.send_replay(batch)) return;

  s.viewer_token = std::move(token);
  if (auto previous = std::move(s.attached); previous && previous->client != client) {
    v1::Notification detached;
    auto& d = detached.set_thread_detached();
    d.thread_id = started.thread->thread_id;
    d.viewer = watcher.name;
    (void)previous->outbound.send(notification_frame(std::move(detached)));
  }
  s.attached.emplace(Attached{client, std::move(outbound), std::move(watcher)});
  s.changed();
}

bool Subscribers::send(const v1::ServerFrame& frame) const {
  auto& s = *state_;
  s.on_owner();
  if (const auto* n = frame.notification(); n != nullptr && n->event) {
    s.note_activity(*n);
    s.turn_log.record(*n);
  }
  return s.deliver(frame);
}

bool Subscribers::send_to(ClientId client, const v1::ServerFrame& frame) const {
  return state_->deliver_to(Audience::Client, client, frame);
}

bool Subscribers::send_to_local_interactive(const v1::ServerFrame& frame) const {
  return state_->deliver_to(Audience::LocalInteractive, 0, frame);
}

bool Subscribers::announce_native(const v1::ServerFrame& frame) const {
  return state_->deliver_to(Audience::Native, 0, frame);
}

void Subscribers::remove(ClientId client) const {
  auto& s = *state_;
  s.on_owner();
  if (!s.attached || s.attached->client != client) return;
  s.attached.reset();
  s.changed();
}

bool Subscribers::contains(ClientId client) const { return state_->seen()->client == client; }

bool Subscribers::is_empty() const { return !state_->seen()->client; }

bool Subscribers::is_local_interactive(ClientId client) const {
  auto v = state_->seen();
  return v->client == client && v->local_interactive;
}

bool Subscribers::is_native_interactive(ClientId client) const {
  auto v = state_->seen();
  return v->client == client && v->native;
}

bool Subscribers::has_local_interactive_viewer() const {
  auto v = state_->seen();
  return v->client && v->local_interactive;
}

bool Subscribers::answers_user_input() const {
  auto v = state_->seen();
  return v->client && v->answers_user_input;
}

std::optional<std::string> Subscribers::viewer_token() const { return state_->seen()->viewer_token; }

bool Subscribers::can_reconnect(std::string_view viewer_token) const {
  auto v = state_->seen();
  return v->viewer_token && *v->viewer_token == viewer_token;
}

bool Subscribers::has_been_watched() const { return state_->seen()->viewer_token.has_value(); }

Activity Subscribers::activity() const { return *state_->seen_activity.load(std::memory_order_acquire); }

uint64_t Subscribers::revision() const { return state_->revision->value.load(std::memory_order_acquire); }

namespace {

// Waits for the revision to move past `seen`, or for the cell to close. Holds the cell only, so
// that waiting keeps no session alive.
dovek_async::Async<void> wait_past(std::shared_ptr<Revision> cell, uint64_t seen, bool at_once) {
  if (at_once) co_return;
  auto waiters = cell->waiters;
  auto op = dovek_async::wait_until(std::move(waiters), [cell = std::move(cell), seen] {
    return cell->value.load(std::memory_order_acquire) != seen || cell->closed.load(std::memory_order_acquire);
  });
  co_await std::move(op);
}

}  // namespace

// Not coroutines themselves: the revision is read when they are called, not when the wait is
// first resumed, so a change between the call and the await is not missed.
dovek_async::Async<void> Subscribers::wait_detached() const {
  auto cell = state_->revision;
  const uint64_t seen = cell->value.load(std::memory_order_acquire);
  return wait_past(std::move(cell), seen, /*at_once=*/is_empty());
}

dovek_async::Async<void> Subscribers::wait_local_change() const {
  auto cell = state_->revision;
  const uint64_t seen = cell->value.load(std::memory_order_acquire);
  return wait_past(std::move(cell), seen, /*at_once=*/!has_local_interactive_viewer());
}

}  // namespace dovek_app_server::subscribers
