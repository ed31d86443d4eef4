#include "async/fd_wait.h"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "async/asio.h"
#include "async/channel.h"
#include "async/waiters.h"

namespace dovek_async {

// Touched by waits and their handlers on the watch's loop, and by the end of that loop, which
// may come on another thread while the watch already waits elsewhere: hence the lock.
struct FdWatch::State : std::enable_shared_from_this<FdWatch::State> {
  struct Entry {
    int fd = -1;
    // None when the loop would not take the descriptor: it then counts as ready for what is
    // wanted, and its user's own call finds out why.
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    // Tells a handler of an earlier entry of the same number from this one's.
    uint64_t generation = 0;
    bool read_armed = false;
    bool write_armed = false;
    // A wait for writing was armed since the descriptor joined: the loop then watches it for
    // writing until it leaves, and a socket that is only read would wake the loop at every
    // acknowledgement.
    bool watched_for_writing = false;
    bool readable = false;
    bool writable = false;
  };

  std::mutex mu;
  // The loop the registrations are on; none before the first wait and after that loop's end.
  const asio::execution_context* context = nullptr;
  std::optional<Executor> ex;
  std::shared_ptr<Wakeup> wake;
  std::vector<Entry> entries;
  uint64_t generations = 0;

  ~State() { leave(); }

  // Every registration handed back (never closed), and the loop let go of; waits still armed
  // end as aborted and mark nothing. With `mu` held, or by the last owner.
  void leave() {
    for (auto& e : entries)
      if (e.descriptor) e.descriptor->release();
    entries.clear();
    wake.reset();
    ex.reset();
    context = nullptr;
  }

  Entry* find(int fd) {
    auto it = std::find_if(entries.begin(), entries.end(), [fd](const Entry& e) { return e.fd == fd; });
    return it == entries.end() ? nullptr : &*it;
  }

  Entry& entry(int fd) {
    if (auto* e = find(fd)) return *e;
    auto& e = entries.emplace_back(Entry{.fd = fd});
    join(e);
    return e;
  }

  // Onto the loop's list afresh, watched for nothing yet; what was found readable stays so.
  void join(Entry& e) {
    if (e.descriptor) e.descriptor->release();
    e = Entry{.fd = e.fd, .generation = ++generations, .readable = e.readable};
    auto d = std::make_unique<asio::posix::stream_descriptor>(*ex);
    boost::system::error_code ec;
    d->assign(e.fd, ec);
    if (!ec) e.descriptor = std::move(d);
  }

  void arm(Entry& e, bool read) {
    (read ? e.read_armed : e.write_armed) = true;
    if (!read) e.watched_for_writing = true;
    e.descriptor->async_wait(
        read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        [weak = weak_from_this(), fd = e.fd, generation = e.generation, read](const boost::system::error_code& ec) {
          if (ec == asio::error::operation_aborted) return;
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard lock(self->mu);
          auto* e = self->find(fd);
          if (!e || e->generation != generation || !self->wake) return;
          (read ? e->read_armed : e->write_armed) = false;
          // An error counts as ready: the user's own call on the descriptor says what it is.
          (read ? e->readable : e->writable) = true;
          self->wake->notify();
        });
  }
};

namespace {

// The watches with registrations on one loop. At the loop's end they leave it, before its
// reactor goes: a registration that outlived its reactor would point into freed memory. Made
// after a watch's first descriptor on the loop, so that it ends before the reactor.
class WatchRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WatchRegistry(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  void add(const std::shared_ptr<FdWatch::State>& state) {
    std::lock_guard lock(mu_);
    std::erase_if(states_, [](const std::weak_ptr<FdWatch::State>& w) { return w.expired(); });
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<FdWatch::State>> states;
    {
      std::lock_guard lock(mu_);
      states.swap(states_);
    }
    for (auto& w : states) {
      auto s = w.lock();
      if (!s) continue;
      std::lock_guard lock(s->mu);
      if (s->context == &context()) s->leave();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<FdWatch::State>> states_;
};

asio::execution_context::id WatchRegistry::id;

}  // namespace

FdWatch::FdWatch() : state_(std::make_shared<State>()) {}
FdWatch::~FdWatch() = default;

void FdWatch::forget(int fd) {
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  auto it = std::find_if(entries.begin(), entries.end(), [fd](const State::Entry& e) { return e.fd == fd; });
  if (it == entries.end()) return;
  if (it->descriptor) it->descriptor->release();
  entries.erase(it);
}

Async<void> FdWatch::wait(std::span<FdWait> fds, std::optional<std::chrono::steady_clock::time_point> deadline,
                          Waiters* interrupt) {
  auto ex = co_await asio::this_coro::executor;
  auto& here = asio::query(ex, asio::execution::context);
  auto s = state_;
  bool ready = false;
  {
    std::unique_lock lock(s->mu);
    const bool joining = s->context != &here;
    if (joining) {
      s->leave();
      s->context = &here;
      s->ex = ex;
      s->wake = std::make_shared<Wakeup>(ex);
    }
    for (auto& f : fds) {
      if (!f.read && !f.write) continue;
      auto& e = s->entry(f.fd);
      if (!f.write && e.watched_for_writing && !e.writable) s->join(e);
      if (!e.descriptor || (f.read && e.readable) || (f.write && e.writable)) {
        ready = true;
        continue;
      }
      if (f.read && !e.read_armed) s->arm(e, true);
      if (f.write && !e.write_armed) s->arm(e, false);
    }
    if (joining) {
      lock.unlock();
      // The loop's reactor is made first, so that it ends after the registry.
      { asio::posix::stream_descriptor made_first(ex); }
      asio::use_service<WatchRegistry>(here).add(s);
    }
  }
  if (ready) {
    // What is ready was marked with a wake-up of its own: taken now, it ends no later wait.
    std::lock_guard lock(s->mu);
    if (s->wake) s->wake->take_kept();
  } else {
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(s->mu);
      wake = s->wake;
    }
    Subscription woken;
    if (interrupt) woken = wake_on_next(*interrupt, ex, wake);
    // However the wait ends, its deadline goes with it.
    struct Cleared {
      Wakeup& wake;
      ~Cleared() { wake.clear_deadline(); }
    } cleared{*wake};
    if (deadline) wake->notify_at(*deadline);
    auto waiting = wake->wait();
    co_await std::move(waiting);
  }
  std::lock_guard lock(s->mu);
  for (auto& f : fds) {
    f.readable = f.writable = false;
    if (!f.read && !f.write) continue;
    auto* e = s->find(f.fd);
    if (!e) continue;
    f.readable = f.read && (!e->descriptor || e->readable);
    f.writable = f.write && (!e->descriptor || e->writable);
    if (f.readable) e->readable = false;
    if (f.writable) e->writable = false;
  }
  // A wait left armed would keep the loop from ever having nothing to do: what did not end this
  // wait is armed again by the next.
  for (auto& e : s->entries) {
    if (!e.descriptor || (!e.read_armed && !e.write_armed)) continue;
    e.descriptor->cancel();
    e.read_armed = e.write_armed = false;
  }
}

}  // namespace dovek_async
