#include "dovek-tools/blocking.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include "async/race.h"
#include "async/thread.h"
#include "async/waiters.h"

namespace dovek_tools::blocking {

namespace {

// Where the work's end is told: it ran, it threw, or the pool released it without running it.
struct Done {
  std::atomic<bool> flag{false};
  std::optional<std::string> failure;  // written once, before the flag is raised
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  void finish(std::optional<std::string> why) {
    if (flag.load()) return;
    failure = std::move(why);
    flag = true;
    waiters->notify_all();
  }
};

// Owned by the job: when the job goes away unrun, its waiter still learns of it.
struct Ending {
  explicit Ending(std::shared_ptr<Done> d) : done(std::move(d)) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;
  ~Ending() { done->finish("the blocking work was dropped before it finished"); }
  std::shared_ptr<Done> done;
};

}  // namespace

dovek_async::Async<std::optional<std::string>> run(const registry::BlockingPost& post, std::string thread_name,
                                                   std::function<void()> work) {
  auto done = std::make_shared<Done>();
  std::function<void()> job = [ending = std::make_shared<Ending>(done), work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      ending->done->finish(e.what());
      return;
    } catch (...) {
      ending->done->finish("the blocking work failed");
      return;
    }
    ending->done->finish(std::nullopt);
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
  co_return std::move(done->failure);
}

}  // namespace dovek_tools::blocking
