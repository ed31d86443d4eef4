#include "dovek-auth/durable.h"

#include <exception>
#include <system_error>

#include "async/task.h"

namespace dovek_auth::refresh::durable {

namespace {

AuthError task_failed(const std::string& what) {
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

dovek_async::Async<void> AsyncPermit::acquire() {
  std::function<bool()> ready = [this] {
    std::lock_guard lock(mu_);
    if (taken_) return false;
    taken_ = true;
    return true;
  };
  auto op = dovek_async::wait_until(waiters_, std::move(ready));
  co_await std::move(op);
}

void AsyncPermit::release() {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  waiters_->notify_all();
}

void Completion::complete(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    slot_ = Slot::Done;
  }
  notify_->notify_all();
}

std::optional<Outcome> Completion::take() {
  std::lock_guard lock(mu_);
  if (slot_ != Slot::Done) return std::nullopt;
  slot_ = Slot::Taken;
  return std::exchange(outcome_, std::nullopt);
}

bool Completion::is_pending() const {
  std::lock_guard lock(mu_);
  return slot_ == Slot::Pending;
}

bool Completion::is_taken() const {
  std::lock_guard lock(mu_);
  return slot_ == Slot::Taken;
}

dovek_async::Async<Outcome> Completion::wait(std::shared_ptr<Completion> self) {
  struct Release {
    std::shared_ptr<Completion> c;
    ~Release() { c->released.store(true, std::memory_order_seq_cst); }
  } release{self};
  for (;;) {
    if (auto out = take()) co_return std::move(*out);
    std::function<bool()> ready = [self] { return !self->is_pending(); };
    auto op = dovek_async::wait_until(notify_, std::move(ready));
    co_await std::move(op);
  }
}

struct DurableRefreshOwner::Impl {
  AsyncPermit lock;
  std::vector<std::shared_ptr<Completion>> finished;
  std::optional<AuthError> first_error;
  std::vector<dovek_async::TaskHandle<std::shared_ptr<Completion>>> tasks;
};

DurableRefreshOwner::DurableRefreshOwner() : impl_(std::make_unique<Impl>()) {}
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
    auto acquire = impl_->lock.acquire();
    co_await std::move(acquire);
    AsyncPermit::Guard guard(&impl_->lock);
    reap_locked();
    auto ex = co_await dovek_async::asio::this_coro::executor;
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
    impl_->tasks.push_back(dovek_async::spawn(ex, task(std::move(work), completion)));
  }
  auto op = completion->wait(completion);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, AuthError>> DurableRefreshOwner::drain() {
  auto acquire = impl_->lock.acquire();
  co_await std::move(acquire);
  AsyncPermit::Guard guard(&impl_->lock);
  while (!impl_->tasks.empty()) {
    auto handle = impl_->tasks.front();
    impl_->tasks.erase(impl_->tasks.begin());
    try {
      auto op = handle.join();
      impl_->finished.push_back(co_await std::move(op));
    } catch (...) {
      record(task_failed(describe(std::current_exception())));
    }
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
