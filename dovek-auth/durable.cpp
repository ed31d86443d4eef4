#include "dovek-auth/durable.h"

#include <exception>
#include <mutex>
#include <system_error>

#include "async/lock.h"
#include "async/race.h"
#include "async/task.h"
#include "async/waiters.h"

namespace dovek_auth::refresh::durable {

namespace {

[[nodiscard]] AuthError task_failed(const std::string& what) {
  return AuthError::refresh_failed(false, "durable refresh task failed: " + what);
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Completion::Completion() : waiters_(std::make_shared<dovek_async::Waiters>()) {}
Completion::~Completion() = default;

void Completion::complete(Outcome outcome) {
  std::optional<Outcome> previous;  // discarded outside the lock
  {
    std::lock_guard guard(mu_);
    previous = std::exchange(outcome_, std::move(outcome));
    slot_ = Slot::Done;
  }
  waiters_->notify_all();
}

std::optional<Outcome> Completion::take() {
  std::lock_guard guard(mu_);
  if (slot_ != Slot::Done) return std::nullopt;
  slot_ = Slot::Taken;
  return std::exchange(outcome_, std::nullopt);
}

Completion::Slot Completion::slot() const {
  std::lock_guard guard(mu_);
  return slot_;
}

bool Completion::is_pending() const { return slot() == Slot::Pending; }

bool Completion::is_taken() const { return slot() == Slot::Taken; }

dovek_async::Async<Outcome> Completion::wait(std::shared_ptr<Completion> self) {
  struct Release {
    std::shared_ptr<Completion> c;
    ~Release() { c->released.store(true, std::memory_order_seq_cst); }
  } release{self};
  for (;;) {
    if (auto out = take()) co_return std::move(*out);
    auto done = dovek_async::wait_until(waiters_, [this] { return slot() == Slot::Done; });
    co_await std::move(done);
  }
}

struct DurableRefreshOwner::Impl {
  dovek_async::Executor blocking;
  // run_durable holds it while it reaps and spawns, drain for the whole drain: awaited, so no
  // thread waits for it.
  dovek_async::Mutex lock;
  std::vector<std::shared_ptr<Completion>> finished;
  std::optional<AuthError> first_error;
  std::vector<dovek_async::TaskHandle<std::shared_ptr<Completion>>> tasks;
};

DurableRefreshOwner::DurableRefreshOwner(dovek_async::Executor blocking) : impl_(std::make_unique<Impl>()) {
  impl_->blocking = std::move(blocking);
}
DurableRefreshOwner::~DurableRefreshOwner() = default;

size_t DurableRefreshOwner::running() const { return impl_->tasks.size(); }

void DurableRefreshOwner::record(const AuthError& e) {
  if (!impl_->first_error) impl_->first_error = e;
}

void DurableRefreshOwner::reap_locked() {
  auto& tasks = impl_->tasks;
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (!it->is_finished()) {
      ++it;
      continue;
    }
    try {
      std::shared_ptr<Completion> c = it->wait();  // finished: does not block
      if (c->released.load(std::memory_order_acquire)) {
        if (auto out = c->take(); out && !*out) record(out->error());
      } else {
        impl_->finished.push_back(std::move(c));
      }
    } catch (...) {
      record(task_failed(describe(std::current_exception())));
    }
    it = tasks.erase(it);
  }
  std::vector<std::shared_ptr<Completion>> old;
  old.swap(impl_->finished);
  for (auto& c : old) {
    if (c->released.load(std::memory_order_acquire)) {
      if (auto out = c->take(); out && !*out) record(out->error());
    } else if (!c->is_taken()) {
      impl_->finished.push_back(std::move(c));
    }
  }
}

dovek_async::Async<Outcome> DurableRefreshOwner::run_durable(std::function<dovek_async::Async<Outcome>()> work) {
  auto completion = std::make_shared<Completion>();
  {
    // A caller cancelled while it waits here has spawned nothing.
    auto acquire = impl_->lock.lock();
    auto guard = co_await std::move(acquire);
    reap_locked();
    auto task = [](std::function<dovek_async::Async<Outcome>()> work,
                   std::shared_ptr<Completion> c) -> dovek_async::Async<std::shared_ptr<Completion>> {
      // Whoever waits is answered even when the task fails or is torn down half way.
      struct AnswerOnExit {
        std::shared_ptr<Completion> c;
        ~AnswerOnExit() {
          if (c->is_pending()) c->complete(std::unexpected(task_failed("the task ended before its refresh did")));
        }
      } answer{c};
      try {
        auto op = work();
        Outcome out = co_await std::move(op);
        c->complete(std::move(out));
      } catch (...) {
        c->complete(std::unexpected(task_failed(describe(std::current_exception()))));
        throw;
      }
      co_return c;
    };
    // On the pool, which lives as long as the owner: the caller's loop may end before the task.
    impl_->tasks.push_back(dovek_async::spawn(impl_->blocking, task(std::move(work), completion)));
  }
  auto op = completion->wait(completion);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, AuthError>> DurableRefreshOwner::drain() {
  using Joined = std::optional<std::variant<std::shared_ptr<Completion>, std::string>>;
  auto acquire = impl_->lock.lock();
  auto guard = co_await std::move(acquire);
  while (!impl_->tasks.empty()) {
    // Left in the set until joined: a drain cancelled meanwhile leaves it to the next reap or drain.
    auto handle = impl_->tasks.front();
    // Awaited, not waited for on a pool thread: the task itself runs on the pool, which may
    // have no other thread to run it on.
    Joined joined;
    try {
      auto op = handle.join();
      joined = Joined(co_await std::move(op));
    } catch (...) {
      if (!handle.is_finished()) throw;  // this drain was cancelled, not the task
      joined = Joined(describe(std::current_exception()));
    }
    impl_->tasks.erase(impl_->tasks.begin());
    if (auto* c = std::get_if<std::shared_ptr<Completion>>(&*joined)) impl_->finished.push_back(std::move(*c));
    else record(task_failed(std::get<std::string>(*joined)));
  }
  std::vector<std::shared_ptr<Completion>> old;
  old.swap(impl_->finished);
  for (auto& c : old) {
    // An outcome whose caller still waits for it stays theirs.
    if (!c->released.load(std::memory_order_acquire) && !c->is_taken()) {
      impl_->finished.push_back(std::move(c));
      continue;
    }
    if (auto out = c->take(); out && !*out) record(out->error());
  }
  auto first = std::exchange(impl_->first_error, std::nullopt);
  if (first) co_return std::unexpected(std::move(*first));
  co_return std::expected<void, AuthError>();
}

}  // namespace dovek_auth::refresh::durable
