#include "dovek-app-server/blocking_steps.h"

#include "async/race.h"
#include "async/task.h"

namespace dovek_app_server::blocking_steps {

dovek_async::Async<std::expected<void, std::string>> open_link(dovek_async::Executor blocking,
                                                               dovek_auth::oauth::BrowserOpener launcher,
                                                               std::string url) {
  // A task of its own: a caller that gives up leaves the launcher to finish on the pool.
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  auto job = dovek_async::spawn(
      ex, dovek_async::run_blocking(blocking,
                                    [launcher = std::move(launcher), url = std::move(url)] { return launcher(url); }));
  auto join = job.join();
  co_return co_await std::move(join);
}

}  // namespace dovek_app_server::blocking_steps
