#include "dovek-tools/blocking.h"

#include <atomic>
#include <memory>

#include "async/race.h"
#include "async/thread.h"
#include "async/waiters.h"

namespace dovek_tools::blocking {

dovek_async::Async<void> run(const registry::BlockingPost& post, std::string thread_name, std::function<void()> work) {
  struct Done {
    std::atomic<bool> flag{false};
    std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  };
  auto done = std::make_shared<Done>();
  std::function<void()> job = [done, work = std::move(work)] {
    work();
    done->flag = true;
    done->waiters->notify_all();
  };
  if (post) {
    post(std::move(job));
  } else {
    auto ex = co_await dovek_async::current_executor();
    dovek_async::spawn_thread(ex, std::move(thread_name), [job = std::move(job)](std::stop_token) { job(); });
  }
  std::function<bool()> ready = [done] { return done->flag.load(); };
  auto wait = dovek_async::wait_until(done->waiters, std::move(ready));
  co_await std::move(wait);
}

}  // namespace dovek_tools::blocking
