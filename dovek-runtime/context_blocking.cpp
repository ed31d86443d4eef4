/*
 * Runs the context collection as a blocking job on a given pool and turns exceptions into error
 * values, so the awaiting coroutine is not held up by the work.
 */
#include <exception>

#include "async/task.h"
#include "config/config.h"
#include "dovek-runtime/conversation_context.h"

namespace dovek_runtime::context {

dovek_async::Async<std::expected<RuntimeContextBlocks, Error>> collect_blocking(dovek_async::Executor pool,
                                                                                std::filesystem::path state_root,
                                                                                const dovek_config::Config& config,
                                                                                std::filesystem::path cwd,
                                                                                CollectOptions options) {
  // The job owns its inputs because it runs on another executor. The config arrives by reference
  // and must stay valid until it is copied here.
  auto job = [root = std::move(state_root), config = config, cwd = std::move(cwd), options = std::move(options)] {
    return collect_for_config_with_cwd(root, config, cwd, options);
  };
  try {
    co_return co_await dovek_async::run_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::context_task(e.what()));
  } catch (...) {
    // Something thrown outside std::exception carries no message, so a fixed text stands in.
    co_return std::unexpected(Error::context_task("unknown failure"));
  }
}

}  // namespace dovek_runtime::context
