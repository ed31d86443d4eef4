#pragma once

// A loaded session for the tests of the hub and the fan-out: what the hub reads of it is set by
// the test, and it makes the notifications of a turn the way a live session's turn sink would,
// through its subscribers.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::server_testing {

class FakeSession final : public backend::Session {
 public:
  FakeSession(std::string thread_id, std::string session_id, std::string account_id,
              backend::Kind kind = backend::Kind::Live)
      : kind_(kind),
        thread_id_(std::move(thread_id)),
        session_id_(std::move(session_id)),
        account_id_(std::move(account_id)) {}

  backend::Kind kind() const override { return kind_; }
  const std::string& thread_id() const override { return thread_id_; }
  const std::string& session_id() const override { return session_id_; }
  const std::string& account_id() const override { return account_id_; }
  bool is_side() const override { return side; }
  bool is_transient() const override { return transient; }
  const subscribers::Subscribers& subscribers() const override { return subscribers_; }
  void unsubscribe(uint64_t client) const override { subscribers_.remove(client); }
  bool is_working() const override { return working; }
  dovek_async::Async<std::optional<Instant>> idle_since() const override {
    std::optional<Instant> since;
    {
      std::lock_guard lock(mu_);
      since = idle_since_;
    }
    co_return since;
  }
  bool turn_running() const override { return running; }
  dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> keeps_loaded() const override {
    if (!working && !background) co_return std::nullopt;
    dovek_protocol::v1::WorkingSession w;
    w.thread_id = thread_id_;
    if (working) w.kinds.push_back(dovek_protocol::v1::WorkKind::Turn);
    if (background) w.kinds.push_back(dovek_protocol::v1::WorkKind::Agents);
    co_return w;
  }
  dovek_async::Async<void> shut_down() const override {
    ++shut_downs;
    co_return;
  }

  void set_idle_since(std::optional<Instant> since) {
    std::lock_guard lock(mu_);
    idle_since_ = since;
  }

  // The thread as a subscribing call hands it to the subscribers.
  dovek_protocol::v1::ThreadStarted thread_started() const {
    dovek_protocol::v1::ThreadStarted s;
    s.thread.emplace().thread_id = thread_id_;
    s.thread->session_id = session_id_;
    return s;
  }

  // The notifications of a turn, sent as the turn sink sends them.
  bool start_turn(const std::string& turn_id, const std::string& user_text = "Do the thing") const {
    dovek_protocol::v1::Notification n;
    auto& s = n.set_turn_started();
    s.thread_id = thread_id_;
    s.turn_id = turn_id;
    s.set_user_message().text = user_text;
    return send(std::move(n));
  }
  bool text(const std::string& turn_id, const std::string& delta) const {
    dovek_protocol::v1::Notification n;
    auto& e = n.set_turn_event_notification();
    e.thread_id = thread_id_;
    e.turn_id = turn_id;
    e.event.emplace().set_assistant_text().text = delta;
    return send(std::move(n));
  }
  bool tool_call(const std::string& turn_id, const std::string& call_id) const {
    dovek_protocol::v1::Notification n;
    auto& e = n.set_turn_event_notification();
    e.thread_id = thread_id_;
    e.turn_id = turn_id;
    e.event.emplace().set_tool_call_start().call_id = call_id;
    return send(std::move(n));
  }
  bool complete_turn(const std::string& turn_id) const {
    dovek_protocol::v1::Notification n;
    auto& c = n.set_turn_completed();
    c.thread_id = thread_id_;
    c.turn_id = turn_id;
    return send(std::move(n));
  }

  bool side = false;
  bool transient = false;
  std::atomic<bool> working{false};
  // Work beside any turn (children, a scheduled automation): only the working summary shows it.
  std::atomic<bool> background{false};
  std::atomic<bool> running{false};
  mutable std::atomic<int> shut_downs{0};

 private:
  bool send(dovek_protocol::v1::Notification n) const {
    dovek_protocol::v1::ServerFrame f;
    f.set_notification() = std::move(n);
    return subscribers_.send(f);
  }

  backend::Kind kind_;
  std::string thread_id_, session_id_, account_id_;
  subscribers::Subscribers subscribers_;
  mutable std::mutex mu_;
  std::optional<Instant> idle_since_;
};

}  // namespace dovek_app_server::server_testing
