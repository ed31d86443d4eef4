/*
 * Carries application events from many senders to one receiver through a shared, mutex-guarded
 * queue. Senders count themselves in and out of the shared state; a send appends and then wakes
 * the waiters, and so does the departure of the last sender. The receiver waits until an event is
 * queued or no sender is left, which is how it learns of the end. When the receiver goes it marks
 * the state, and later sends fail. The out-of-line event constructors and the cause labels are
 * here as well.
 */
#include "dovek-chat/app/event.h"

#include <deque>
#include <mutex>
#include "async/awaitable.h"

#include "async/waiters.h"

namespace dovek_chat::app::event {

// The mutex guards the queue, the sender count and the receiver flag. The waiters are notified
// outside it, because the wait conditions lock it themselves.
struct ChannelState {
  std::mutex mu;
  std::deque<AppEvent> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

// The base starts as an empty UpdateNotice, the variant's first kind, and emplace replaces it. The
// first kind must therefore stay default constructible.
template <class T>
requires IsAlternative<T, AppEventVariant>::value AppEvent::AppEvent(T e) { emplace<T>(std::move(e)); }
AppEvent::AppEvent(const AppEvent& other) : AppEventVariant() { built_once::copy<AppEventVariant>(*this, other); }
AppEvent::AppEvent(AppEvent&& other) noexcept { built_once::move<AppEventVariant>(*this, other); }
// The copy is made aside and then moved in, so if copying throws, this event keeps its old value.
AppEvent& AppEvent::operator=(const AppEvent& other) {
  if (this != &other) {
    AppEvent copied(other);
    *this = std::move(copied);
  }
  return *this;
}
AppEvent& AppEvent::operator=(AppEvent&& other) noexcept {
  if (this != &other) built_once::move<AppEventVariant>(*this, other);
  return *this;
}
AppEvent::~AppEvent() = default;

// Every kind's constructor, compiled here once.
template AppEvent::AppEvent(UpdateNotice);
template AppEvent::AppEvent(ProjectInstructions);
template AppEvent::AppEvent(TranscriptRepaint);
template AppEvent::AppEvent(Approval);
template AppEvent::AppEvent(UserInput);
template AppEvent::AppEvent(PromptWithdrawn);
template AppEvent::AppEvent(ForeignTurnStarted);
template AppEvent::AppEvent(TurnEvent);
template AppEvent::AppEvent(ForeignTurn);
template AppEvent::AppEvent(SteerApplied);
template AppEvent::AppEvent(SteerOutcome);
template AppEvent::AppEvent(Agents);
template AppEvent::AppEvent(CloudTask);
template AppEvent::AppEvent(ToolsChanged);
template AppEvent::AppEvent(ToolNotice);
template AppEvent::AppEvent(SessionSettingsHeard);
template AppEvent::AppEvent(PromptSuggestion);
template AppEvent::AppEvent(SuggestionWithdrawn);
template AppEvent::AppEvent(WholeToolResult);
template AppEvent::AppEvent(NoticeText);
template AppEvent::AppEvent(sign_in::AccountDialogRequest);
template AppEvent::AppEvent(sign_in::AccountChanged);
template AppEvent::AppEvent(Wake);
template AppEvent::AppEvent(HintExpired);
template AppEvent::AppEvent(ErrorNotice);
template AppEvent::AppEvent(MentionEntries);
template AppEvent::AppEvent(StatusLookupDone);
template AppEvent::AppEvent(WorkProgress);
template AppEvent::AppEvent(BackgroundDone);
template AppEvent::AppEvent(VoiceEvent);
// A new kind of event needs its line above.
static_assert(std::variant_size_v<AppEventVariant> == 30);

namespace {

// A null state is skipped, so copying a moved-from sender gives another one without a channel.
void add_sender(const std::shared_ptr<ChannelState>& s) {
  if (!s) return;
  std::lock_guard lock(s->mu);
  ++s->senders;
}

}  // namespace

AppEventSender::AppEventSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) { add_sender(state_); }

AppEventSender::AppEventSender(const AppEventSender& other) : state_(other.state_) { add_sender(state_); }

// The new channel is counted before the old one is released. With two senders on the same channel
// the count goes 2, 3, 2 and never touches zero, so no false end is announced.
AppEventSender& AppEventSender::operator=(const AppEventSender& other) {
  if (this != &other) {
    add_sender(other.state_);
    release();
    state_ = other.state_;
  }
  return *this;
}

// The count stays as it is for the channel taken over: the place of other passes to this sender,
// and other is left null, so its destructor releases nothing.
AppEventSender& AppEventSender::operator=(AppEventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AppEventSender::~AppEventSender() { release(); }

// Emptying state_ first makes a second call harmless. Only the step from 1 to 0 wakes the waiters,
// since that alone ends the stream.
void AppEventSender::release() {
  auto s = std::move(state_);
  if (!s) return;
  bool last = false;
  {
    std::lock_guard lock(s->mu);
    last = --s->senders == 0;
  }
  if (last) s->waiters->notify_all();
}

// The receiver flag is checked under the same lock as the push, so an event cannot slip into the
// queue after the receiver has cleared it.
bool AppEventSender::send(AppEvent event) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(event));
  }
  state_->waiters->notify_all();
  return true;
}

AppEventReceiver::~AppEventReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->queue.clear();
}

// Never waits. An empty result means only that nothing is queued now; senders may still exist.
std::optional<AppEvent> AppEventReceiver::try_recv() {
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  AppEvent e = std::move(state_->queue.front());
  state_->queue.pop_front();
  return e;
}

dovek_async::Async<std::optional<AppEvent>> AppEventReceiver::recv() {
  auto s = state_;
  // The condition holds its own share of the state. Events still queued when the last sender goes
  // are delivered first, as try_recv gives none only on an empty queue. The receiver must stay
  // alive and in place until the wait ends, because try_recv runs on it.
  auto op = dovek_async::wait_until(s->waiters, [s] {
    std::lock_guard lock(s->mu);
    return !s->queue.empty() || s->senders == 0;
  });
  co_await std::move(op);
  co_return try_recv();
}

bool AppEventReceiver::ready() const {
  std::lock_guard lock(state_->mu);
  return !state_->queue.empty() || state_->senders == 0;
}

dovek_async::Readiness AppEventReceiver::readiness() const {
  return dovek_async::Readiness{state_->waiters, [s = state_] {
                                  std::lock_guard lock(s->mu);
                                  return !s->queue.empty() || s->senders == 0;
                                }};
}

std::unique_ptr<dovek_async::Subscription> AppEventReceiver::wake_on_next(
    const dovek_async::Executor& ex, std::shared_ptr<dovek_async::Wakeup> wake) const {
  return std::make_unique<dovek_async::Subscription>(dovek_async::wake_on_next(*state_->waiters, ex, std::move(wake)));
}

size_t AppEventReceiver::senders() const {
  std::lock_guard lock(state_->mu);
  return state_->senders;
}

std::pair<AppEventSender, AppEventReceiver> channel() {
  auto s = std::make_shared<ChannelState>();
  // The first sender counts itself on construction, so the count is already 1 before the receiver
  // can look.
  return {AppEventSender(s), AppEventReceiver(s)};
}

}  // namespace dovek_chat::app::event

namespace dovek_chat::app::event::cause {

std::string_view label(PeerKind kind) {
  switch (kind) {
    case PeerKind::Request:
      return "request";
    case PeerKind::Notice:
      return "notice";
    case PeerKind::Result:
      return "result";
    case PeerKind::Status:
      return "status";
  }
  // Reached only by a value outside the enumerators, which is then labelled like Peer's default
  // kind.
  return "request";
}

std::string_view label(CloudKind kind) {
  switch (kind) {
    case CloudKind::Megaplan:
      return "megaplan";
    case CloudKind::CloudTask:
      return "cloud_task";
    case CloudKind::Megareview:
      return "megareview";
  }
  return "cloud_task";
}

}  // namespace dovek_chat::app::event::cause
