#include "dovek-app-server/agents/reports.h"

#include <limits>
#include <utility>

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
  m.pending = static_cast<uint32_t>(std::min<uint64_t>(pending, std::numeric_limits<uint32_t>::max()));
  if (message) m.received.push_back(std::move(*message));
  return frame_of(std::move(n));
}

}  // namespace

Reports::Reports(std::string thread_id, subscribers::Subscribers subscribers)
    : thread_id_(std::move(thread_id)), subscribers_(std::move(subscribers)) {}

void Reports::publish_agent_snapshot(const v1::AgentSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  (void)subscribers_.send(snapshot_frame(thread_id_, snapshot));
}

void Reports::publish_agent_update() {
  std::lock_guard lock(mu_);
  ++generation_;
  v1::Notification n;
  n.set_agents_cleared().thread_id = thread_id_;
  (void)subscribers_.send(frame_of(std::move(n)));
}

void Reports::publish_agent_message(std::optional<v1::AgentMessage> message, uint64_t pending, Instant now) {
  std::lock_guard lock(mu_);
  pending_ = pending;
  if (pending == 0) {
    since_.reset();
  } else if (!since_) {
    since_ = now;
  }
  (void)subscribers_.send(mailbox_frame(thread_id_, std::move(message), pending));
}

uint64_t Reports::mark() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Reports::catch_up(subscribers::ClientId client, uint64_t mark,
                       const std::vector<v1::AgentSnapshot>& snapshots) const {
  std::lock_guard lock(mu_);
  if (generation_ != mark) return false;
  for (const auto& snapshot : snapshots) (void)subscribers_.send_to(client, snapshot_frame(thread_id_, snapshot));
  if (pending_ != 0) (void)subscribers_.send_to(client, mailbox_frame(thread_id_, std::nullopt, pending_));
  return true;
}

bool Reports::keeps_session(Instant now) const {
  std::lock_guard lock(mu_);
  if (!since_) return false;
  // A clock reading before `since` still keeps it.
  return now < *since_ + kReportsKeepSession;
}

}  // namespace dovek_app_server::agents
