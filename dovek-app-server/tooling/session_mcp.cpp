/*
 * Keeps one session's MCP launch state in a shared Inner and hands out snapshots of it. Writes go
 * through on_loop, which runs them on the session's loop, or in place when there is none. After a
 * store of the value, stored publishes a fresh copy, wakes the waiters and tells the listener;
 * readers load that copy and never touch State. The epoch drawn by install travels with later
 * updates, so update_if_current can drop one that belongs to a replaced tool set.
 */
#include "dovek-app-server/tooling/session_mcp.h"

#include <atomic>
#include <utility>

#include "async/awaitable.h"
#include "async/waiters.h"
#include "dovek-mcp/manager.h"

namespace dovek_app_server::tooling {

// What lives on the session's loop: the state itself and its listener.
struct SessionMcp::State {
  Published value;
  std::function<void()> listener;
};

// The paths, session id and account are written only in pending, before the handle is given out,
// so they are read without going through the loop.
struct SessionMcp::Inner {
  Inner(dovek_config::paths::Paths p, std::optional<dovek_async::Loop> l) : paths(std::move(p)), loop(l) {}
  dovek_config::paths::Paths paths;
  std::string session_id;
  std::optional<SessionAccount> account;
  std::optional<dovek_async::Loop> loop;
  State state;  // on the loop
  // The copy the loop publishes after every store.
  std::atomic<std::shared_ptr<const Published>> copy = std::make_shared<const Published>();
  // The epochs drawn by installs: installs are asked for one at a time, so their stores reach the
  // loop in the order of their epochs.
  std::atomic<uint64_t> epochs{0};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

void SessionMcp::on_loop(std::function<void(const std::shared_ptr<Inner>&, State&)> fn) const {
  if (!inner_->loop || inner_->loop->running_here()) {
    fn(inner_, inner_->state);
    return;
  }
  // The queued call holds its own reference to Inner, so the state is still there when it runs
  // even if the last handle has gone.
  dovek_async::post(*inner_->loop, [inner = inner_, fn = std::move(fn)] { fn(inner, inner->state); });
}

void SessionMcp::post(std::function<void()> fn) const {
  on_loop([fn = std::move(fn)](const std::shared_ptr<Inner>&, State&) { fn(); });
}

// The order matters: the version rises before the value is copied, and the copy is out before
// anyone is woken, so a waiter that checks again sees the new state.
void SessionMcp::stored(const std::shared_ptr<Inner>& inner, State& state) {
  ++state.value.version;
  inner->copy.store(std::make_shared<const Published>(state.value), std::memory_order_release);
  inner->waiters->notify_all();
  if (state.listener) state.listener();
}

SessionMcp SessionMcp::pending(dovek_config::paths::Paths paths, std::string session_id,
                               std::optional<SessionAccount> account, std::optional<dovek_async::Loop> loop) {
  auto inner = std::make_shared<Inner>(std::move(paths), loop);
  inner->session_id = std::move(session_id);
  inner->account = std::move(account);
  return SessionMcp(std::move(inner));
}

const dovek_config::paths::Paths& SessionMcp::paths() const { return inner_->paths; }
const std::string& SessionMcp::session_id() const { return inner_->session_id; }
const std::optional<SessionAccount>& SessionMcp::account() const { return inner_->account; }

Published SessionMcp::published() const { return *inner_->copy.load(std::memory_order_acquire); }

std::shared_ptr<const McpManager> SessionMcp::current() const {
  const auto seen = inner_->copy.load(std::memory_order_acquire);
  if (seen->state == McpState::Ready && seen->manager) return seen->manager;
  return std::make_shared<const McpManager>();
}

void SessionMcp::publish(McpState state, std::shared_ptr<const McpManager> manager) const {
  on_loop([state, manager = std::move(manager)](const std::shared_ptr<Inner>& inner, State& s) mutable {
    // The manager replaced goes here, on the loop.
    auto released = std::exchange(s.value.manager, std::move(manager));
    s.value.state = state;
    stored(inner, s);
  });
}

void SessionMcp::stopped() const {
  on_loop([](const std::shared_ptr<Inner>& inner, State& s) {
    if (s.value.state != McpState::Pending) return;
    s.value.state = McpState::Unavailable;
    stored(inner, s);
  });
}

uint64_t SessionMcp::install(std::shared_ptr<const McpManager> manager) const {
  // Drawn when the install is asked for, not when it is stored, so the caller gets its number at
  // once: 1 for the first install.
  const uint64_t epoch = ++inner_->epochs;
  on_loop([epoch, manager = std::move(manager)](const std::shared_ptr<Inner>& inner, State& s) mutable {
    auto released = std::exchange(s.value.manager, std::move(manager));
    s.value.epoch = epoch;
    s.value.state = McpState::Ready;
    stored(inner, s);
  });
  return epoch;
}

void SessionMcp::update_if_current(uint64_t epoch, std::shared_ptr<const McpManager> manager) const {
  on_loop([epoch, manager = std::move(manager)](const std::shared_ptr<Inner>& inner, State& s) mutable {
    // Tested when the store runs, not when it was asked for: with epoch 2 installed, an update
    // carrying 1 returns here and wakes nobody.
    if (s.value.epoch != epoch) return;
    auto released = std::exchange(s.value.manager, std::move(manager));
    s.value.state = McpState::Ready;
    stored(inner, s);
  });
}

// The predicate keeps Inner alive, but published() reads through this handle after the wait, so
// the handle must outlive the coroutine. The value returned is loaded after waking and may be
// newer than the one that ended the wait.
dovek_async::Async<Published> SessionMcp::settled() const {
  auto inner = inner_;
  auto waiting = dovek_async::wait_until(
      inner->waiters, [inner] { return inner->copy.load(std::memory_order_acquire)->state != McpState::Pending; });
  co_await std::move(waiting);
  co_return published();
}

void SessionMcp::listen(std::function<void()> listener) const {
  on_loop([listener = std::move(listener)](const std::shared_ptr<Inner>&, State& s) mutable {
    s.listener = std::move(listener);
  });
}

void SessionMcp::close() const {
  on_loop([](const std::shared_ptr<Inner>&, State& s) { auto dropped = std::exchange(s.listener, nullptr); });
}

// Taken by value so that the handle lives in this coroutine's frame for as long as settled needs
// it.
dovek_async::Async<Published> reload_session_mcp(SessionMcp mcp) {
  auto op = mcp.settled();
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::tooling
