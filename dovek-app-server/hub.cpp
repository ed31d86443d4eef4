#include "dovek-app-server/hub.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/published.h"
#include "async/race.h"
#include "dovek-app-server/completion_outbox.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "log/log.h"

namespace dovek_app_server::hub {

namespace v1 = dovek_protocol::v1;

namespace {
constexpr std::string_view kTarget = "dovek_app_server::hub";
}  // namespace

struct SessionHub::Private {};

// The loaded sessions by thread id, with an index by saved session id beside it: requests name
// saved sessions, and a lookup among many loaded ones must not walk them all.
class SessionHub::Table {
  // A trie of 32-way branches over the hash of a key, whose leaves hold a few entries. A change
  // copies the nodes on its one path and shares every other node with the trie it was made from:
  // no node is changed once a trie holds it.
  template <class Value>
  class Trie {
   public:
    size_t size() const { return size_; }

    // The value filed under `key`; none when nothing is.
    const Value* find(const std::string& key) const {
      const size_t hash = hash_of(key);
      const Node* node = root_.get();
      for (unsigned shift = 0; node && node->branch; shift += kBits) node = node->children[slot(hash, shift)].get();
      if (node)
        for (const auto& [k, value] : node->entries)
          if (k == key) return &value;
      return nullptr;
    }

    // Files `session` under `key`, in place of one filed there before.
    void assign(const std::string& key, const Value& session) {
      bool added = false;
      root_ = put(root_, hash_of(key), 0, key, session, added);
      if (added) ++size_;
    }

    // Whether `key` was there.
    bool erase(const std::string& key) {
      bool removed = false;
      auto next = without(root_, hash_of(key), 0, key, removed);
      if (!removed) return false;
      root_ = std::move(next);
      --size_;
      return true;
    }

    // Calls `f` with each value until it answers false.
    template <class F>
    void each(F&& f) const {
      (void)visit(root_.get(), f);
    }

   private:
    static constexpr unsigned kBits = 5;
    static constexpr size_t kFanout = size_t{1} << kBits;
    // A leaf splits into a branch past this many entries, but for keys whose hashes agree to the end.
    static constexpr size_t kLeafEntries = 8;
    static constexpr unsigned kLastShift = 60;

    struct Node {
      bool branch = false;
      std::array<std::shared_ptr<const Node>, kFanout> children{};  // of a branch
      std::vector<std::pair<std::string, Value>> entries;           // of a leaf
    };
    using NodeRef = std::shared_ptr<const Node>;

    static size_t hash_of(const std::string& key) { return std::hash<std::string>{}(key); }
    static size_t slot(size_t hash, unsigned shift) { return (hash >> shift) & (kFanout - 1); }

    static NodeRef put(const NodeRef& node, size_t hash, unsigned shift, const std::string& key, const Value& session,
                       bool& added) {
      if (!node) {
        auto leaf = std::make_shared<Node>();
        leaf->entries.emplace_back(key, session);
        added = true;
        return leaf;
      }
      if (node->branch) {
        auto copy = std::make_shared<Node>(*node);
        auto& child = copy->children[slot(hash, shift)];
        child = put(child, hash, shift + kBits, key, session, added);
        return copy;
      }
      for (size_t i = 0; i < node->entries.size(); ++i) {
        if (node->entries[i].first != key) continue;
        auto copy = std::make_shared<Node>(*node);
        copy->entries[i].second = session;
        return copy;
      }
      added = true;
      if (node->entries.size() < kLeafEntries || shift >= kLastShift) {
        auto copy = std::make_shared<Node>(*node);
        copy->entries.emplace_back(key, session);
        return copy;
      }
      auto split = std::make_shared<Node>();
      split->branch = true;
      bool placed = false;
      for (const auto& [k, s] : node->entries) {
        const size_t h = hash_of(k);
        auto& child = split->children[slot(h, shift)];
        child = put(child, h, shift + kBits, k, s, placed);
      }
      auto& child = split->children[slot(hash, shift)];
      child = put(child, hash, shift + kBits, key, session, placed);
      return split;
    }

    // The node without `key`; none when nothing is left in it.
    static NodeRef without(const NodeRef& node, size_t hash, unsigned shift, const std::string& key, bool& removed) {
      if (!node) return node;
      if (node->branch) {
        const size_t at = slot(hash, shift);
        auto child = without(node->children[at], hash, shift + kBits, key, removed);
        if (!removed) return node;
        auto copy = std::make_shared<Node>(*node);
        copy->children[at] = std::move(child);
        for (const auto& c : copy->children)
          if (c) return copy;
        return nullptr;
      }
      for (size_t i = 0; i < node->entries.size(); ++i) {
        if (node->entries[i].first != key) continue;
        removed = true;
        if (node->entries.size() == 1) return nullptr;
        auto copy = std::make_shared<Node>(*node);
        copy->entries.erase(copy->entries.begin() + static_cast<std::ptrdiff_t>(i));
        return copy;
      }
      return node;
    }

    template <class F>
    static bool visit(const Node* node, F& f) {
      if (!node) return true;
      if (node->branch) {
        for (const auto& c : node->children)
          if (!visit(c.get(), f)) return false;
        return true;
      }
      for (const auto& [k, value] : node->entries)
        if (!f(value)) return false;
      return true;
    }

    NodeRef root_;
    size_t size_ = 0;
  };

 public:
  size_t size() const { return by_thread_.size(); }

  SessionHandle find(const std::string& thread_id) const {
    const SessionHandle* found = by_thread_.find(thread_id);
    return found ? *found : nullptr;
  }

  // The sessions filed with the saved session id `session_id`, in the order they were filed.
  std::vector<SessionHandle> find_saved(const std::string& session_id) const {
    const Filed* filed = by_saved_.find(session_id);
    return filed ? *filed : Filed{};
  }

  // Files `session` under `thread_id`, in place of one filed there before.
  void assign(const std::string& thread_id, const SessionHandle& session) {
    if (const SessionHandle* before = by_thread_.find(thread_id)) unindex(*before);
    by_thread_.assign(thread_id, session);
    const std::string& saved = session->session_id();
    Filed filed;
    if (const Filed* others = by_saved_.find(saved)) filed = *others;
    filed.push_back(session);
    by_saved_.assign(saved, filed);
  }

  // Whether `thread_id` was there.
  bool erase(const std::string& thread_id) {
    const SessionHandle* before = by_thread_.find(thread_id);
    if (!before) return false;
    unindex(*before);
    return by_thread_.erase(thread_id);
  }

  // Calls `f` with each session until it answers false.
  template <class F>
  void each(F&& f) const {
    by_thread_.each(f);
  }

 private:
  // A saved session is loaded once (its loading holds the hub's lifecycle), so a list holds one
  // session but for a moment.
  using Filed = std::vector<SessionHandle>;

  void unindex(const SessionHandle& session) {
    const std::string& saved = session->session_id();
    const Filed* filed = by_saved_.find(saved);
    if (!filed) return;
    Filed rest;
    for (const auto& other : *filed)
      if (other != session) rest.push_back(other);
    if (rest.empty()) (void)by_saved_.erase(saved);
    else by_saved_.assign(saved, std::move(rest));
  }

  Trie<SessionHandle> by_thread_;
  Trie<Filed> by_saved_;
};

SessionHub::SessionHub(Private, std::chrono::nanoseconds idle_timeout, bool is_exclusive,
                       std::shared_ptr<canvas_recovery::Handoff> handoff)
    : idle_timeout_(idle_timeout),
      is_exclusive_(is_exclusive),
      handoff_(std::move(handoff)),
      sessions_(std::make_shared<const Table>()),
      stop_(std::make_shared<dovek_async::Queue<char>>(1)) {}

SessionHub::~SessionHub() = default;

std::shared_ptr<SessionHub> SessionHub::exclusive() {
  return std::make_shared<SessionHub>(Private{}, kIdleTimeout, /*is_exclusive=*/true, nullptr);
}

std::shared_ptr<SessionHub> SessionHub::with_idle_timeout(std::chrono::nanoseconds idle_timeout,
                                                          std::shared_ptr<canvas_recovery::Handoff> handoff) {
  return std::make_shared<SessionHub>(Private{}, idle_timeout, /*is_exclusive=*/false, std::move(handoff));
}

// ---------------------------------------------------------------------------------------------
// The table

SessionHandle SessionHub::install(SessionHandle session) {
  const std::string key = session->thread_id();
  // A session filed under the key before goes with the last table that holds it. The check is
  // made inside the change: one that raced `shutdown` taking the table is tried again, and sees it.
  const bool filed = dovek_async::change_published(sessions_, [&](Table& table) {
    if (shutting_down_.load(std::memory_order_acquire)) return false;
    table.assign(key, session);
    return true;
  });
  return filed ? session : nullptr;
}

dovek_async::Async<bool> SessionHub::install_or_shut_down(SessionHandle session) {
  if (install(session)) co_return true;
  auto op = session->shut_down();
  co_await std::move(op);
  co_return false;
}

SessionHandle SessionHub::find_loaded(std::string_view session_id, std::string_view account_id) const {
  // Callers name the saved session; the thread id is new at every load, so the index is asked.
  for (auto& session : loaded_as(session_id))
    if (session->account_id() == account_id) return session;
  return nullptr;
}

std::vector<SessionHandle> SessionHub::loaded_as(std::string_view session_id) const {
  return sessions_.load(std::memory_order_acquire)->find_saved(std::string(session_id));
}

std::vector<SessionHandle> SessionHub::snapshot_sessions() const {
  const auto table = sessions_.load(std::memory_order_acquire);
  std::vector<SessionHandle> out;
  out.reserve(table->size());
  table->each([&](const SessionHandle& session) {
    out.push_back(session);
    return true;
  });
  return out;
}

bool SessionHub::take_out(const SessionHandle& session, bool unloading) {
  const std::string key = session->thread_id();
  auto filed = [&](const Table& table) { return table.find(key) == session; };
  if (!filed(*sessions_.load(std::memory_order_acquire))) return false;
  // Counted before it leaves the table, so that `shutdown` never sees the session in neither place.
  if (unloading) unloading_.fetch_add(1, std::memory_order_acq_rel);
  if (dovek_async::change_published(sessions_, [&](Table& table) { return filed(table) && table.erase(key); }))
    return true;
  // Taken out by another meanwhile.
  if (unloading) {
    unloading_.fetch_sub(1, std::memory_order_acq_rel);
    unload_waiters_->notify_all();
  }
  return false;
}

dovek_async::Async<void> SessionHub::unload(SessionHandle session) {
  if (!take_out(session, /*unloading=*/true)) co_return;
  struct Done {
    SessionHub& hub;
    ~Done() {
      hub.unloading_.fetch_sub(1, std::memory_order_acq_rel);
      hub.unload_waiters_->notify_all();
    }
  } done{*this};
  auto op = session->shut_down();
  co_await std::move(op);
}

dovek_async::Async<void> SessionHub::close_side(std::shared_ptr<SessionHub> hub, SessionHandle main) {
  auto taking = main->take_side();
  auto side = co_await std::move(taking);
  if (!side) co_return;
  auto lifecycle_locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(lifecycle_locking);
  auto unloading = hub->unload(std::move(side));
  co_await std::move(unloading);
}

void SessionHub::unload_when_idle(const std::shared_ptr<SessionHub>& hub, const SessionHandle& session,
                                  dovek_async::Executor ex) {
  dovek_async::detach(std::move(ex), unload_if_idle(hub, session));
}

dovek_async::Async<void> SessionHub::unload_if_idle(std::shared_ptr<SessionHub> hub,
                                                    std::weak_ptr<const backend::Session> weak) {
  auto lock = hub->lock_lifecycle();
  auto guard = co_await std::move(lock);
  auto session = weak.lock();
  if (!session || !session->subscribers().is_empty() || session->is_working()) co_return;
  // Work of its own in progress (children at work, a scheduled automation, a goal) keeps it too.
  auto pending = session->keeps_loaded();
  if (co_await std::move(pending)) co_return;
  auto op = hub->unload(std::move(session));
  co_await std::move(op);
}

// ---------------------------------------------------------------------------------------------
// The reaper

dovek_async::Async<std::vector<SessionHandle>> SessionHub::idle_sessions() const {
  std::vector<SessionHandle> idle;
  const auto now = backend::Session::Instant::clock::now();
  for (auto& session : snapshot_sessions()) {
    if (!session->subscribers().is_empty() || session->is_working()) continue;
    auto reading = session->idle_since();
    const auto since = co_await std::move(reading);
    if (!since) continue;
    // An instant in the future counts as no time at all.
    const auto elapsed = *since < now ? now - *since : backend::Session::Instant::duration::zero();
    if (elapsed >= idle_timeout_) idle.push_back(std::move(session));
  }
  co_return idle;
}

void SessionHub::spawn_reaper(const std::shared_ptr<SessionHub>& hub, dovek_async::Executor ex,
                              std::chrono::nanoseconds period) {
  dovek_async::detach(std::move(ex), reap(hub, period));
}

dovek_async::Async<void> SessionHub::reap(std::weak_ptr<SessionHub> weak, std::chrono::nanoseconds period) {
  // The first tick is now and does nothing; ticks that fell due during a long sweep follow at once.
  auto next = dovek_async::SteadyClock::now();
  for (;;) {
    next += period;
    auto tick = dovek_async::sleep_until(next);
    co_await std::move(tick);
    auto hub = weak.lock();
    if (!hub) co_return;
    std::vector<SessionHandle> reaped;
    {
      auto lock = hub->lock_lifecycle();
      auto guard = co_await std::move(lock);
      auto finding = hub->idle_sessions();
      for (auto& session : co_await std::move(finding)) {
        // Work of its own (children, a scheduled automation, a goal, a background command) keeps
        // a session without viewers loaded, however long it has had none.
        auto pending = session->keeps_loaded();
        if (!co_await std::move(pending)) reaped.push_back(std::move(session));
      }
      for (const auto& session : reaped) (void)hub->take_out(session, /*unloading=*/false);
    }
    // Shut down outside both locks, so that a slow one blocks no lookup.
    for (const auto& session : reaped) {
      auto op = session->shut_down();
      co_await std::move(op);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The lifecycle hold and the way in

namespace {

// Picks the loop when it first runs, not when it is called: a caller off every loop may make it
// for a task on one.
dovek_async::Async<live::LoopHold::Held> hold_lifecycle(
    std::shared_ptr<std::atomic<std::shared_ptr<const live::LoopHold>>> slot) {
  auto hold = slot->load(std::memory_order_acquire);
  if (!hold) {
    hold = dovek_async::keep_first(*slot, std::make_shared<const live::LoopHold>(backend::SessionLoop()));
  }
  auto op = hold->hold();
  co_return co_await std::move(op);
}

}  // namespace

dovek_async::Async<SessionHub::LifecycleHold> SessionHub::lock_lifecycle() const { return hold_lifecycle(lifecycle_); }

dovek_async::Async<std::optional<dovek_async::Admission::Ticket>> SessionHub::admit() const { return gate_.enter(); }

std::optional<dovek_async::Admission::Ticket> SessionHub::try_admit() const { return gate_.try_enter(); }

dovek_async::Async<SessionHub::GateHold> SessionHub::hold_gate() {
  auto closing = gate_.close();
  co_return GateHold(co_await std::move(closing));
}

bool SessionHub::is_closed() const { return gate_.is_shut(); }

// ---------------------------------------------------------------------------------------------
// Stopping

dovek_async::Async<std::vector<v1::WorkingSession>> SessionHub::working_sessions() const {
  std::vector<v1::WorkingSession> out;
  for (const auto& session : snapshot_sessions()) {
    auto op = session->keeps_loaded();
    if (auto working = co_await std::move(op)) out.push_back(std::move(*working));
  }
  co_return out;
}

dovek_async::Async<std::optional<std::vector<v1::WorkingSession>>> SessionHub::begin_stop() {
  if (!stoppable()) co_return std::nullopt;
  {
    auto hold_op = hold_gate();
    auto hold = co_await std::move(hold_op);
    hold.close();
  }
  auto op = working_sessions();
  co_return co_await std::move(op);
}

dovek_async::Async<std::optional<std::vector<v1::WorkingSession>>> SessionHub::stop() {
  auto op = begin_stop();
  auto working = co_await std::move(op);
  if (!working) co_return std::nullopt;
  // During an upgrade the upgrade task raises the signal once its sessions are recorded.
  if (!upgrading()) raise_stop();
  co_return working;
}

void SessionHub::raise_stop() {
  // A raise while one waits untaken is the same raise.
  char raised = 1;
  (void)stop_->try_send(raised);
}

dovek_async::Async<void> SessionHub::stopped() {
  // One raise is taken by one waiter; the others wait for the next.
  auto stop = stop_;
  auto op = stop->receive();
  (void)co_await std::move(op);
}

dovek_async::Async<void> SessionHub::shutdown() {
  shutting_down_.store(true, std::memory_order_release);
  for (const auto& library : libraries()) {
    auto op = library->stop_all();
    if (auto failed = co_await std::move(op)) {
      dovek_log::warn(kTarget, "Could not stop visual previews", {{"error", *failed}});
    }
  }
  auto taken = sessions_.exchange(std::make_shared<const Table>(), std::memory_order_acq_rel);
  std::vector<SessionHandle> sessions;
  taken->each([&](const SessionHandle& session) {
    sessions.push_back(session);
    return true;
  });
  taken.reset();
  for (auto& session : sessions) {
    auto op = session->shut_down();
    co_await std::move(op);
    session.reset();
  }
  // A session unloaded just before (its last viewer gone) may still be waiting for its work.
  auto unloaded =
      dovek_async::wait_until(unload_waiters_, [this] { return unloading_.load(std::memory_order_acquire) == 0; });
  co_await std::move(unloaded);
}

// ---------------------------------------------------------------------------------------------
// Libraries and the outbox

std::shared_ptr<CanvasLibrary> SessionHub::library(const LibraryKey& key,
                                                   const std::function<std::shared_ptr<CanvasLibrary>()>& make) {
  auto current = libraries_.load(std::memory_order_acquire);
  if (auto it = current->find(key); it != current->end()) return it->second;
  // Made outside any hold: a library touches nothing until it is used, so one that loses the race
  // to file it is dropped. A failed one is not filed, and the next caller tries again.
  auto made = make();
  if (!made) return nullptr;
  std::shared_ptr<CanvasLibrary> filed;
  dovek_async::change_published(libraries_, [&](Libraries& libraries) {
    auto [it, added] = libraries.emplace(key, made);
    filed = it->second;
    return added;
  });
  return filed;
}

std::vector<std::shared_ptr<CanvasLibrary>> SessionHub::libraries() const {
  const auto current = libraries_.load(std::memory_order_acquire);
  std::vector<std::shared_ptr<CanvasLibrary>> out;
  for (const auto& [key, library] : *current) out.push_back(library);
  return out;
}

std::shared_ptr<completion_outbox::Outbox> SessionHub::outbox(const std::filesystem::path& state_root) {
  auto current = outbox_.load(std::memory_order_acquire);
  if (current) return current;
  return dovek_async::keep_first(outbox_, std::make_shared<completion_outbox::Outbox>(state_root));
}

}  // namespace dovek_app_server::hub
