/*
 * Turns subagent events into notification frames for a session's viewers and remembers how many
 * messages wait, since when, and a generation that counts changes to the set of agents. All of it
 * sits in one shared State, reached through `post` for events that need no answer and `call` for
 * questions that return one. To catch a viewer up, take `mark` first, then list the agents, then
 * give both to `catch_up`; a mark taken after the listing would hide a change that came between.
 */
#include "dovek-app-server/agents/reports.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"

namespace dovek_app_server::agents {

namespace v1 = dovek_protocol::v1;

namespace {

v1::ServerFrame frame_of(v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  return f;
}

v1::ServerFrame snapshot_frame(const std::string& thread_id, const v1::AgentSnapshot& snapshot) {
  v1::Notification n;
  n.set_agent_changed() = v1::AgentChanged{.thread_id = thread_id, .agent = snapshot};
  return frame_of(std::move(n));
}

v1::ServerFrame mailbox_frame(const std::string& thread_id, std::optional<v1::AgentMessage> message, uint64_t pending) {
  v1::Notification n;
  auto& m = n.set_agent_mailbox_changed();
  m.thread_id = thread_id;
  // Clamped before the cast: 5,000,000,000 goes out as 4,294,967,295, where the cast alone would
  // wrap it to 705,032,704.
  m.pending = static_cast<uint32_t>(std::min<uint64_t>(pending, std::numeric_limits<uint32_t>::max()));
  if (message) m.received.push_back(std::move(*message));
  return frame_of(std::move(n));
}

// A plain coroutine (no capturing lambda): its frame owns `fn`.
template <class T, class F>
dovek_async::Async<T> in_place(F fn) {
  co_return fn();
}

}  // namespace

Reports::Reports(std::string thread_id, subscribers::Subscribers subscribers, std::optional<dovek_async::Loop> loop)
    : loop_(loop),
      state_(std::make_shared<State>(State{.thread_id = std::move(thread_id), .subscribers = std::move(subscribers)})) {
}

template <class F>
void Reports::post(F fn) const {
  if (!loop_ || loop_->running_here()) {
    fn(*state_);
    return;
  }
  // The task holds its own reference to the state, so it can still run after this Reports is gone.
  // It is mutable so that `fn` can move out what it captured, as the mailbox message is.
  dovek_async::post(*loop_, [state = state_, fn = std::move(fn)]() mutable { fn(*state); });
}

template <class F>
auto Reports::call(F fn) const {
  using T = std::invoke_result_t<F&, State&>;
  // The state is kept alive until `fn` has ended there.
  auto run = [state = state_, fn = std::move(fn)]() mutable { return fn(*state); };
  if (!loop_) return in_place<T>(std::move(run));
  return dovek_async::call(*loop_, std::move(run));
}

void Reports::publish_agent_snapshot(const v1::AgentSnapshot& snapshot) const {
  // The snapshot is captured by value, since a posted task may run after the caller's own is gone.
  post([snapshot](State& s) { (void)s.subscribers.send(snapshot_frame(s.thread_id, snapshot)); });
}

void Reports::publish_agent_update() const {
  post([](State& s) {
    ++s.generation;
    v1::Notification n;
    n.set_agents_cleared().thread_id = s.thread_id;
    (void)s.subscribers.send(frame_of(std::move(n)));
  });
}

void Reports::publish_agent_message(std::optional<v1::AgentMessage> message, uint64_t pending, Instant now) const {
  post([message = std::move(message), pending, now](State& s) mutable {
    s.pending = pending;
    // `since` marks the start of an unbroken wait: messages at minutes 0 and 30 leave it at 0, and
    // only a count of zero clears it.
    if (pending == 0) {
      s.since.reset();
    } else if (!s.since) {
      s.since = now;
    }
    (void)s.subscribers.send(mailbox_frame(s.thread_id, std::move(message), pending));
  });
}

dovek_async::Async<uint64_t> Reports::mark() const {
  auto marking = call([](State& s) { return s.generation; });
  co_return co_await std::move(marking);
}

dovek_async::Async<bool> Reports::catch_up(subscribers::ClientId client, uint64_t mark,
                                           std::vector<v1::AgentSnapshot> snapshots) const {
  auto sending = call([client, mark, snapshots = std::move(snapshots)](State& s) {
    // The check and the sends are one function on the loop, so an update posted there falls before
    // or after the whole catch-up, not inside it.
    if (s.generation != mark) return false;
    for (const auto& snapshot : snapshots) (void)s.subscribers.send_to(client, snapshot_frame(s.thread_id, snapshot));
    // Only the count goes out here, with no message attached, and a count of zero sends no frame.
    if (s.pending != 0) (void)s.subscribers.send_to(client, mailbox_frame(s.thread_id, std::nullopt, s.pending));
    return true;
  });
  co_return co_await std::move(sending);
}

dovek_async::Async<bool> Reports::keeps_session(Instant now) const {
  auto looking = call([now](State& s) {
    // With no wait under way there is nothing to keep. For a wait begun at minute 0, minute 59
    // still keeps the session and minute 60 does not.
    if (!s.since) return false;
    // A clock reading before `since` still keeps it.
    return now < *s.since + kReportsKeepSession;
  });
  co_return co_await std::move(looking);
}

}  // namespace dovek_app_server::agents
