#include "dovek-app-server/tooling/session_mcp.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "async/awaitable.h"
#include "async/waiters.h"
#include "dovek-mcp/manager.h"

namespace dovek_app_server::tooling {

struct SessionMcp::Inner {
  explicit Inner(dovek_config::paths::Paths p) : paths(std::move(p)) {}
  dovek_config::paths::Paths paths;
  std::string session_id;
  std::optional<SessionAccount> account;
  mutable std::shared_mutex mu;
  Published value;
  std::mutex listener_mu;  // held while the listener runs, so that `close` waits for it
  std::function<void()> listener;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

SessionMcp SessionMcp::pending(dovek_config::paths::Paths paths, std::string session_id,
                               std::optional<SessionAccount> account) {
  auto inner = std::make_shared<Inner>(std::move(paths));
  inner->session_id = std::move(session_id);
  inner->account = std::move(account);
  return SessionMcp(std::move(inner));
}

const dovek_config::paths::Paths& SessionMcp::paths() const { return inner_->paths; }
const std::string& SessionMcp::session_id() const { return inner_->session_id; }
const std::optional<SessionAccount>& SessionMcp::account() const { return inner_->account; }

Published SessionMcp::published() const {
  std::shared_lock lock(inner_->mu);
  return inner_->value;
}

std::shared_ptr<const McpManager> SessionMcp::current() const {
  {
    std::shared_lock lock(inner_->mu);
    if (inner_->value.state == McpState::Ready && inner_->value.manager) return inner_->value.manager;
  }
  return std::make_shared<const McpManager>();
}

void SessionMcp::publish(McpState state, std::shared_ptr<const McpManager> manager) const {
  std::shared_ptr<const McpManager> released;
  {
    std::unique_lock lock(inner_->mu);
    released = std::exchange(inner_->value.manager, std::move(manager));
    inner_->value.state = state;
    ++inner_->value.version;
  }
  changed();
}

void SessionMcp::stopped() const {
  {
    std::unique_lock lock(inner_->mu);
    if (inner_->value.state != McpState::Pending) return;
    inner_->value.state = McpState::Unavailable;
    ++inner_->value.version;
  }
  changed();
}

uint64_t SessionMcp::install(std::shared_ptr<const McpManager> manager) const {
  uint64_t epoch = 0;
  std::shared_ptr<const McpManager> released;
  {
    std::unique_lock lock(inner_->mu);
    epoch = ++inner_->value.epoch;
    released = std::exchange(inner_->value.manager, std::move(manager));
    inner_->value.state = McpState::Ready;
    ++inner_->value.version;
  }
  changed();
  return epoch;
}

bool SessionMcp::update_if_current(uint64_t epoch, std::shared_ptr<const McpManager> manager) const {
  std::shared_ptr<const McpManager> released;
  {
    std::unique_lock lock(inner_->mu);
    if (inner_->value.epoch != epoch) return false;
    released = std::exchange(inner_->value.manager, std::move(manager));
    inner_->value.state = McpState::Ready;
    ++inner_->value.version;
  }
  changed();
  return true;
}

dovek_async::Async<Published> SessionMcp::settled() const {
  auto inner = inner_;
  auto waiting = dovek_async::wait_until(inner->waiters, [inner] {
    std::shared_lock lock(inner->mu);
    return inner->value.state != McpState::Pending;
  });
  co_await std::move(waiting);
  co_return published();
}

void SessionMcp::listen(std::function<void()> listener) const {
  std::lock_guard lock(inner_->listener_mu);
  inner_->listener = std::move(listener);
}

void SessionMcp::close() const {
  std::function<void()> dropped;
  std::lock_guard lock(inner_->listener_mu);
  dropped = std::exchange(inner_->listener, nullptr);
}

void SessionMcp::changed() const {
  inner_->waiters->notify_all();
  std::lock_guard lock(inner_->listener_mu);
  if (inner_->listener) inner_->listener();
}

dovek_async::Async<Published> reload_session_mcp(SessionMcp mcp) {
  auto op = mcp.settled();
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::tooling
