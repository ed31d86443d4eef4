#include "async/fd_wait.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/descriptor_ops.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/asio.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/waiters.h"

namespace dovek_async {

namespace {

// Reads the count of a timerfd on the reactor of its loop. A descriptor read of Asio's own first
// tries the read before it waits, every time, and on a timer that ticks after the wait begins
// that read finds nothing: one call a pause for no bytes. A read that empties the timer tells the
// reactor so, as a socket's short read does, and the next read is then tried only once the
// reactor has seen the timer tick (its registration is edge-triggered): a pause costs the wait
// and the one read that takes the tick. A tick that came while nothing waited was seen, and is
// read at once.
template <class Handler, class IoExecutor>
class TickRead : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(TickRead);

  TickRead(int fd, Handler& handler, const IoExecutor& io_ex)
      : asio::detail::reactor_op(boost::system::error_code(), &TickRead::do_perform, &TickRead::do_complete),
        fd_(fd),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(asio::detail::reactor_op* base) {
    auto* o = static_cast<TickRead*>(base);
    uint64_t ticks = 0;
    if (!asio::detail::descriptor_ops::non_blocking_read1(o->fd_, &ticks, sizeof ticks, o->ec_, o->bytes_transferred_))
      return not_done;
    return o->ec_ ? done : done_and_exhausted;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<TickRead*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The memory goes before the upcall, and the handler may own it: it is moved out first.
    asio::detail::binder1<Handler, int> handler(o->handler_, o->ec_.value());
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  int fd_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// A timerfd of someone else's on the reactor of one loop, read with TickRead.
class TickTimer {
 public:
  TickTimer(int fd, const Executor& ex)
      : fd_(fd),
        ex_(ex),
        reactor_(asio::use_service<asio::detail::reactor>(asio::query(ex, asio::execution::context))) {
    reactor_.init_task();
  }
  ~TickTimer() { release(); }
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  // False when the reactor would not take the descriptor.
  bool assign() {
    if (reactor_.register_descriptor(fd_, data_) == 0) return true;
    reactor_.cleanup_descriptor_data(data_);
    return false;
  }
  // Off the reactor, the descriptor left open; a read still waiting ends as aborted.
  void release() {
    if (!data_) return;
    reactor_.deregister_descriptor(fd_, data_, /*closing=*/false);
    reactor_.cleanup_descriptor_data(data_);
  }
  // A read still waiting ends as aborted.
  void cancel() {
    if (data_) reactor_.cancel_ops(fd_, data_);
  }

  // An operation that completes once the timer has ticked, its count read, with 0; otherwise with
  // the read's errno (ECANCELED once per-operation cancellation ended it). A coroutine awaits it
  // directly: no frame of Asio's own stands between, and no adapter turns an error into a value.
  struct ReadTicks;
  ReadTicks read_ticks();

 private:
  class Cancel {
   public:
    Cancel(asio::detail::reactor& reactor, asio::detail::reactor::per_descriptor_data* data, int fd)
        : reactor_(reactor), data_(data), fd_(fd) {}
    void operator()(asio::cancellation_type_t type) {
      if (!!(type &
             (asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total)))
        reactor_.cancel_ops_by_key(fd_, *data_, asio::detail::reactor::read_op, this);
    }

   private:
    asio::detail::reactor& reactor_;
    asio::detail::reactor::per_descriptor_data* data_;
    int fd_;
  };

  template <class Handler>
  void start(Handler& handler) {
    using Op = TickRead<Handler, Executor>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(fd_, handler, ex_);
    if (slot.is_connected()) p.p->cancellation_key_ = &slot.template emplace<Cancel>(reactor_, &data_, fd_);
    reactor_.start_op(asio::detail::reactor::read_op, fd_, data_, p.p,
                      boost_asio_handler_cont_helpers::is_continuation(handler), /*allow_speculative=*/true);
    p.v = p.p = nullptr;
  }

  int fd_;
  Executor ex_;
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data data_ = nullptr;
};

struct TickTimer::ReadTicks {
  struct Start {
    TickTimer* timer;
    template <class Handler>
    void operator()(Handler&& handler) const {
      timer->start(handler);
    }
  };
  // The return type named, so that a call that is no initiation (Asio probes with its frame)
  // drops out of overloading instead of failing.
  template <class Token>
  auto operator()(Token&& token) const -> decltype(asio::async_initiate<Token, void(int)>(Start{}, token)) {
    return asio::async_initiate<Token, void(int)>(Start{timer}, token);
  }
  TickTimer* timer;
};

TickTimer::ReadTicks TickTimer::read_ticks() { return {this}; }

}  // namespace

// Touched by waits and their handlers on the watch's loop, and by the end of that loop, which
// may come on another thread while the watch already waits elsewhere: hence the lock.
struct FdWatch::State : std::enable_shared_from_this<FdWatch::State> {
  using Clock = std::chrono::steady_clock;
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

  // The pauses' timer (a timerfd of the watch's own), registered on the loop at the first pause.
  int pause_fd = -1;
  std::unique_ptr<TickTimer> pause_timer;
  // The tick the timer comes to next and the spacing of its ticks (zero: it comes once).
  std::optional<Clock::time_point> next_tick;
  Clock::duration period{};
  std::optional<Clock::time_point> last_pause;
  // Tells an interruption meant for an earlier pause from one for this.
  uint64_t pauses = 0;
  // The pause going on, which a notification of the interruption ends; zero: none. Set with `mu`
  // held; cleared without it at the pause's end: a notification that still finds the number
  // ends nothing, as cancel_pause finds that pause no longer the last.
  std::atomic<uint64_t> pausing{0};
  // The pauses' interruption: one subscription, kept from pause to pause until a notification
  // takes it, so that a reader pausing on a grid subscribes once, not once a pause. The number
  // tells its callback from those of subscriptions it replaced.
  std::weak_ptr<Waiters> interrupt_list;
  // The same list, told apart from one made later at its address by `interrupt_list`.
  const Waiters* interrupt_at = nullptr;
  uint64_t interrupt_number = 0;
  bool interrupt_kept = false;
  // Last, so that it goes first, waiting for a callback running elsewhere while the rest is here.
  Subscription interrupt;

  ~State() {
    // First, so that no callback of it runs while the rest goes.
    interrupt.reset();
    leave();
    if (pause_fd >= 0) ::close(pause_fd);
  }

  // Every registration handed back (never closed), and the loop let go of; waits still armed
  // end as aborted and mark nothing. With `mu` held, or by the last owner.
  void leave() {
    for (auto& e : entries)
      if (e.descriptor) e.descriptor->release();
    entries.clear();
    stop_ticking();
    pause_timer.reset();
    wake.reset();
    ex.reset();
    context = nullptr;
  }

  // With `mu` held: the registrations move to the loop of `here` when they are elsewhere. True
  // when they moved: the loop's registry then learns of the watch, once the lock is let go.
  bool settle_on(const Executor& here_ex, const asio::execution_context& here) {
    if (context == &here) return false;
    leave();
    context = &here;
    ex = here_ex;
    wake = std::make_shared<Wakeup>(here_ex);
    return true;
  }

  static timespec timespec_of(Clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return {.tv_sec = static_cast<time_t>(s.count()),
            .tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count())};
  }

  // With `mu` held: the timer comes at `at`, set anew only when its ticks do not already bring it
  // there. False when there is no timer to be had.
  bool set_pause(Clock::time_point at, Clock::time_point now) {
    if (pause_fd < 0) pause_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (pause_fd < 0) return false;
    if (!pause_timer) {
      auto d = std::make_unique<TickTimer>(pause_fd, *ex);
      if (!d->assign()) return false;
      pause_timer = std::move(d);
    }
    if (next_tick && period > Clock::duration::zero() && *next_tick < now)
      *next_tick += ((now - *next_tick) / period + 1) * period;
    if (next_tick != at) {
      // Spacings longer than this are not a reader's pace but a pause between its bursts.
      constexpr auto kLongestTick = std::chrono::milliseconds(100);
      const auto spacing = last_pause && at > *last_pause && at - *last_pause <= kLongestTick ? at - *last_pause
                                                                                              : Clock::duration::zero();
      // steady_clock is CLOCK_MONOTONIC.
      const itimerspec spec{.it_interval = timespec_of(spacing), .it_value = timespec_of(at.time_since_epoch())};
      if (::timerfd_settime(pause_fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return false;
      next_tick = at;
      period = spacing;
    }
    last_pause = at;
    return true;
  }

  // With `mu` held: a timer that would still tick no longer does.
  void stop_ticking() {
    const bool ticking = next_tick && (period > Clock::duration::zero() || *next_tick > Clock::now());
    next_tick.reset();
    period = Clock::duration::zero();
    if (!ticking || pause_fd < 0) return;
    const itimerspec off{};
    ::timerfd_settime(pause_fd, 0, &off, nullptr);
  }

  // Subscribes to `list` for the pauses unless a subscription to it is kept: false when the
  // list is not held by a shared pointer, whose subscriptions cannot be ended and so are not kept.
  // Without `mu` held: an ended subscription waits for its running callback, which takes it.
  bool keep_interrupt(Waiters& list) {
    auto owner = list.weak_from_this();
    if (owner.expired()) return false;
    uint64_t number = 0;
    {
      std::lock_guard lock(mu);
      const bool same = !owner.owner_before(interrupt_list) && !interrupt_list.owner_before(owner);
      if (interrupt_kept && same) return true;
      number = ++interrupt_number;
      interrupt_kept = true;
      interrupt_list = owner;
      interrupt_at = &list;
    }
    // The callback holds no more than fits in the function itself: it allocates nothing. The
    // state outlives it, as the subscription goes before the rest of the state.
    Subscription fresh = list.subscribe([state = this, number] {
      std::optional<Executor> on;
      uint64_t pause = 0;
      {
        std::lock_guard lock(state->mu);
        if (state->interrupt_number != number) return;
        state->interrupt_kept = false;
        pause = state->pausing.load(std::memory_order_relaxed);
        on = state->ex;
      }
      if (on && pause != 0) asio::post(*on, [weak = state->weak_from_this(), pause] { cancel_pause(weak, pause); });
    });
    Subscription replaced;
    {
      std::lock_guard lock(mu);
      replaced = std::move(interrupt);
      interrupt = std::move(fresh);
    }
    return true;
  }

  // With `mu` held: a subscription to `list` is kept, and keep_interrupt would do nothing. It
  // takes no weak pointer of the list, nor the lock again: a reader pausing on a grid asks at
  // every pause.
  bool keeps_interrupt(const Waiters& list) const {
    return interrupt_kept && interrupt_at == &list && !interrupt_list.expired();
  }

  // The pause of that number ends now, when it is still the one going on.
  static void cancel_pause(const std::weak_ptr<State>& weak, uint64_t pause) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->pauses == pause && s->pause_timer) s->pause_timer->cancel();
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

// A watch that has just moved to the loop of `ex` goes on that loop's registry.
void enrol(const Executor& ex, asio::execution_context& here, const std::shared_ptr<FdWatch::State>& s) {
  // The loop's reactor is made first, so that it ends after the registry.
  { asio::posix::stream_descriptor made_first(ex); }
  asio::use_service<WatchRegistry>(here).add(s);
}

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
    const bool joining = s->settle_on(ex, here);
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
      enrol(ex, here, s);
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

namespace dovek_async {

Async<void> FdWatch::pause_until(std::chrono::steady_clock::time_point at, Waiters* interrupt) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (at <= now) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto& here = asio::query(ex, asio::execution::context);
  auto s = state_;
  bool joined = false;
  bool timed = false;
  bool kept = false;
  uint64_t pause = 0;
  TickTimer* timer = nullptr;
  {
    std::lock_guard lock(s->mu);
    joined = s->settle_on(ex, here);
    timed = s->set_pause(at, now);
    kept = interrupt && s->keeps_interrupt(*interrupt);
    pause = ++s->pauses;
    timer = s->pause_timer.get();
    if (timed) s->pausing.store(pause, std::memory_order_relaxed);
  }
  if (joined) enrol(ex, here, s);
  if (!timed) {
    auto sleeping = interrupt ? sleep_until(at, *interrupt) : sleep_until(at);
    co_await std::move(sleeping);
    co_return;
  }
  // The notification may come on any thread: the wait is cancelled on its own loop.
  struct Ended {
    State& s;
    ~Ended() { s.pausing.store(0, std::memory_order_relaxed); }
  } ended{*s};
  Subscription woken;
  if (interrupt && !kept && !s->keep_interrupt(*interrupt)) {
    woken = interrupt->subscribe(
        [weak = std::weak_ptr(s), ex, pause] { asio::post(ex, [weak, pause] { State::cancel_pause(weak, pause); }); });
  }
  // The wait reads the timer's count, which ends its readiness and lets a ticking timer tick on
  // (the kernel sets its next tick when the last is read); a wait for readiness alone would
  // change the registration each time instead. A tick that came while nothing waited is read at
  // once: a wake before `at` is not the one asked for, however near, as the timer ticks at `at`
  // itself and never early.
  for (;;) {
    auto reading = timer->read_ticks();
    if (const int failed = co_await std::move(reading)) {
      // Per-operation cancellation of the awaiting coroutine ends it with an exception, as any wait.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(failed, boost::system::system_category());
      co_return;
    }
    if (Clock::now() >= at) co_return;
  }
}

void FdWatch::stop_pauses() {
  std::lock_guard lock(state_->mu);
  state_->stop_ticking();
}

}  // namespace dovek_async
