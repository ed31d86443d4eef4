#include "dovek-app-server/prompts.h"

#include <functional>
#include <stdexcept>
#include <type_traits>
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

// Runs `fn` on the session's loop and gives its result; in place without a loop.
template <class F>
auto on_loop(std::optional<dovek_async::Loop> loop, F fn) -> dovek_async::Async<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (loop) {
      co_await dovek_async::call(*loop, std::move(fn));
    } else {
      fn();
    }
  } else {
    if (loop) co_return co_await dovek_async::call(*loop, std::move(fn));
    co_return fn();
  }
}

// Runs `fn` on the session's loop: in place there or without a loop, queued from elsewhere.
void post_on(const std::optional<dovek_async::Loop>& loop, std::function<void()> fn) {
  if (!loop || loop->running_here()) {
    fn();
    return;
  }
  dovek_async::post(*loop, std::move(fn));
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
  // The session's loop's: each change and the sends that follow it are one step there, so no
  // other end, answer or replay comes between them.
  std::unordered_map<std::string, Pending> pending;

  // Removes the question if it still waits and announces its end.
  void end(const std::string& id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    {
      Pending dropped = std::move(it->second);  // its sender closes before the announcement
      pending.erase(it);
    }
    subscribers.send(frame_of(resolved(id)));
  }

  // Registers the question and sends it to its audience; false when it could not be delivered,
  // the question having ended then.
  bool open(const std::string& id, v1::Notification notification, dovek_async::ReplySender<A> sender, Audience to) {
    pending.insert_or_assign(id, Pending{notification, std::move(sender), to});
    bool delivered = true;
    switch (to) {
      case Audience::All:
        subscribers.send(frame_of(std::move(notification)));
        break;
      case Audience::LocalInteractive:
        // With nobody attached it waits: a local interactive client that attaches is shown it.
        if (!subscribers.is_empty())
          delivered = subscribers.send_to_local_interactive(frame_of(std::move(notification)));
        break;
      case Audience::Native:
        delivered = subscribers.announce_native(frame_of(std::move(notification)));
        break;
    }
    if (!delivered) end(id);
    return delivered;
  }
};

namespace {

// Ends a registered question however its ask ends, the wait being dropped included; an ask that
// ends on its own ends the question itself first, so that its announcement precedes its result.
template <class Core>
struct EndGuard {
  std::optional<dovek_async::Loop> loop;
  std::shared_ptr<Core> core;
  std::string id;
  bool armed = true;
  ~EndGuard() {
    if (armed) post_on(loop, [core = core, id = id] { core->end(id); });
  }
};

}  // namespace

template <class A>
Prompts<A>::Prompts(Subscribers subscribers, Resolved resolved, Audience audience,
                    std::optional<dovek_async::Loop> loop)
    : loop_(std::move(loop)), core_(std::make_shared<Core>(std::move(subscribers), std::move(resolved), audience)) {}

template <class A>
dovek_async::Async<Asked<A>> Prompts<A>::ask(Build build, Audience audience, std::chrono::nanoseconds timeout,
                                             CancelToken cancel) const {
  using End = typename Asked<A>::End;
  auto loop = loop_;
  auto core = core_;
  const std::string id = new_request_id();
  v1::Notification notification = build(id);
  if (audience == Audience::Native && !dovek_protocol::v1::encode_frame(frame_of(notification))) {
    co_return Asked<A>{End::NotDelivered, std::nullopt};
  }
  auto channel = dovek_async::reply_channel<A>();
  dovek_async::ReplyReceiver<A> answer = std::move(channel.second);
  // Armed before the registration is queued: a wait dropped meanwhile ends it right after.
  EndGuard<Core> guard{loop, core, id};
  auto opening = on_loop(
      loop, [core, id, notification = std::move(notification), sender = std::move(channel.first), audience]() mutable {
        return core->open(id, std::move(notification), std::move(sender), audience);
      });
  if (!co_await std::move(opening)) {
    guard.armed = false;
    co_return Asked<A>{End::NotDelivered, std::nullopt};
  }

  const auto deadline = dovek_async::SteadyClock::now() + timeout;
  // Taking nothing: the answer, if any, is looked at after the checks below.
  std::optional<bool> settled;
  auto settling = dovek_async::into(answer.settled_by(deadline), settled);
  auto race = dovek_async::first_of(cancel.cancelled(), std::move(settling));
  co_await std::move(race);
  // Looked at in a fixed order, whichever woke the wait.
  Asked<A> asked{End::Closed, std::nullopt};
  if (cancel.is_cancelled()) {
    asked.end = End::Cancelled;
  } else if (dovek_async::SteadyClock::now() >= deadline) {
    asked.end = End::TimedOut;
  } else if (auto given = answer.try_receive()) {
    asked = Asked<A>{End::Answered, std::move(given)};
  }
  auto ending = on_loop(loop, [core, id] { core->end(id); });
  co_await std::move(ending);
  guard.armed = false;
  co_return asked;
}

template <class A>
dovek_async::Async<bool> Prompts<A>::respond(std::string id, A answer, ClientId client) const {
  return on_loop(loop_, [core = core_, id = std::move(id), answer = std::move(answer), client]() mutable {
    auto& c = *core;
    auto it = c.pending.find(id);
    if (it == c.pending.end() || !admits(c.subscribers, it->second.audience, client)) return false;
    auto entry = std::move(it->second);
    c.pending.erase(it);
    entry.sender.send(std::move(answer));
    c.subscribers.send(frame_of(c.resolved(id)));
    return true;
  });
}

template <class A>
void Prompts<A>::replay(ClientId client) const {
  post_on(loop_, [core = core_, client] {
    const auto& c = *core;
    for (const auto& [id, entry] : c.pending) {
      if (admits(c.subscribers, entry.audience, client)) c.subscribers.send_to(client, frame_of(entry.message));
    }
  });
}

template <class A>
dovek_async::Async<void> Prompts<A>::answer_all(A refusal) const {
  return on_loop(loop_, [core = core_, refusal = std::move(refusal)] {
    auto& c = *core;
    auto taken = std::exchange(c.pending, {});
    for (auto& [id, entry] : taken) {
      entry.sender.send(refusal);
      c.subscribers.send(frame_of(c.resolved(id)));
    }
  });
}

template <class A>
bool Prompts<A>::is_pending() const {
  return !core_->pending.empty();
}

template <class A>
const std::optional<dovek_async::Loop>& Prompts<A>::loop() const {
  return loop_;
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
