#include "dovek-app-server/prompts.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/reply.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/outcome.h"
#include "execution-contracts/request_user_input.h"
#include "formats/uuid.h"

namespace dovek_app_server::prompts {

namespace v1 = dovek_protocol::v1;
using subscribers::ClientId;
using subscribers::Subscribers;

std::string new_request_id() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) throw std::runtime_error(id.error().message);
  return id->to_string();
}

namespace {

v1::ServerFrame frame_of(v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  return f;
}

bool admits(const Subscribers& subs, Audience audience, ClientId client) {
  switch (audience) {
    case Audience::All:
      return subs.contains(client);
    case Audience::LocalInteractive:
      return subs.is_local_interactive(client);
    case Audience::Native:
      return subs.is_native_interactive(client);
  }
  return false;
}

}  // namespace

template <class A>
struct Prompts<A>::Core {
  struct Pending {
    v1::Notification message;
    dovek_async::ReplySender<A> sender;  // going unanswered closes the question
    Audience audience;
  };

  Subscribers subscribers;
  Resolved resolved;
  Audience audience;
  mutable std::mutex mu;  // `pending`; taken before the subscribers' own lock
  std::unordered_map<std::string, Pending> pending;

  // Removes the question if it still waits and announces its end.
  void end(const std::string& id) {
    bool removed = false;
    std::optional<Pending> dropped;  // its sender closes outside the lock
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(id); it != pending.end()) {
        dropped.emplace(std::move(it->second));
        pending.erase(it);
        removed = true;
      }
    }
    dropped.reset();
    if (removed) subscribers.send(frame_of(resolved(id)));
  }
};

namespace {

// Ends a registered question however its ask ends, the wait being dropped included.
template <class Core>
struct EndGuard {
  std::shared_ptr<Core> core;
  std::string id;
  ~EndGuard() {
    if (core) core->end(id);
  }
};

}  // namespace

template <class A>
Prompts<A>::Prompts(Subscribers subscribers, Resolved resolved, Audience audience)
    : core_(std::make_shared<Core>(std::move(subscribers), std::move(resolved), audience)) {}

template <class A>
dovek_async::Async<Asked<A>> Prompts<A>::ask(Build build, Audience audience, std::chrono::nanoseconds timeout,
                                             CancelToken cancel) const {
  using End = typename Asked<A>::End;
  auto core = core_;
  const std::string id = new_request_id();
  v1::Notification notification = build(id);
  if (audience == Audience::Native && !dovek_protocol::v1::encode_frame(frame_of(notification))) {
    co_return Asked<A>{End::NotDelivered, std::nullopt};
  }
  auto channel = dovek_async::reply_channel<A>();
  dovek_async::ReplyReceiver<A> answer = std::move(channel.second);
  {
    std::lock_guard lock(core->mu);
    core->pending.insert_or_assign(id, typename Core::Pending{notification, std::move(channel.first), audience});
  }
  EndGuard<Core> guard{core, id};

  const auto& subs = core->subscribers;
  bool delivered = true;
  switch (audience) {
    case Audience::All:
      subs.send(frame_of(notification));
      break;
    case Audience::LocalInteractive:
      // With nobody attached it waits: a local interactive client that attaches is shown it.
      if (!subs.is_empty()) delivered = subs.send_to_local_interactive(frame_of(notification));
      break;
    case Audience::Native:
      delivered = subs.announce_native(frame_of(notification));
      break;
  }
  if (!delivered) co_return Asked<A>{End::NotDelivered, std::nullopt};

  const auto deadline = dovek_async::SteadyClock::now() + timeout;
  // Taking nothing: the answer, if any, is looked at after the checks below.
  std::optional<bool> settled;
  auto settling = dovek_async::into(answer.settled_by(deadline), settled);
  auto race = dovek_async::first_of(cancel.cancelled(), std::move(settling));
  co_await std::move(race);
  // Looked at in a fixed order, whichever woke the wait.
  if (cancel.is_cancelled()) co_return Asked<A>{End::Cancelled, std::nullopt};
  if (dovek_async::SteadyClock::now() >= deadline) co_return Asked<A>{End::TimedOut, std::nullopt};
  if (auto given = answer.try_receive()) co_return Asked<A>{End::Answered, std::move(given)};
  co_return Asked<A>{End::Closed, std::nullopt};
}

template <class A>
bool Prompts<A>::respond(std::string_view id, A answer, ClientId client) const {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  auto it = c.pending.find(std::string(id));
  if (it == c.pending.end() || !admits(c.subscribers, it->second.audience, client)) return false;
  auto entry = std::move(it->second);
  c.pending.erase(it);
  entry.sender.send(std::move(answer));
  c.subscribers.send(frame_of(c.resolved(std::string(id))));
  return true;
}

template <class A>
void Prompts<A>::replay(ClientId client) const {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  for (const auto& [id, entry] : c.pending) {
    if (admits(c.subscribers, entry.audience, client)) c.subscribers.send_to(client, frame_of(entry.message));
  }
}

template <class A>
void Prompts<A>::answer_all(const A& refusal) const {
  auto& c = *core_;
  std::lock_guard lock(c.mu);
  auto taken = std::exchange(c.pending, {});
  for (auto& [id, entry] : taken) {
    entry.sender.send(refusal);
    c.subscribers.send(frame_of(c.resolved(id)));
  }
}

template <class A>
bool Prompts<A>::is_pending() const {
  std::lock_guard lock(core_->mu);
  return !core_->pending.empty();
}

template <class A>
Audience Prompts<A>::audience() const {
  return core_->audience;
}

template <class A>
const Subscribers& Prompts<A>::subscribers() const {
  return core_->subscribers;
}

// The two answers the prompters wait for: a decision, and answers or a refusal (none).
template class Prompts<dovek_execution_contracts::outcome::ApprovalDecision>;
template class Prompts<std::optional<dovek_execution_contracts::request_user_input::RequestUserInputResponse>>;

}  // namespace dovek_app_server::prompts
