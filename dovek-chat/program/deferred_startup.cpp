/*
 * Runs a supplied discovery at most once on the blocking executor and gives its outcome, a context
 * or an error text, to whoever asks. DeferredStartup holds the function until the first worker()
 * call trades it, under the mutex, for a Worker whose copies share one task. The rest builds start
 * hooks: standard_parts binds them to the real objects, chain nests them into one call, and
 * event_channel_hook puts the readiness signal in front. The deferred hook spawns forward_context,
 * which awaits the Worker and reports on the event channel.
 */
#include "dovek-chat/program/deferred_startup.h"

#include <exception>

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-chat/program/update_background.h"
#include "dovek-runtime/memory_worker.h"
#include "env/environment.h"
#include "log/log.h"
#include "project-instructions/context.h"

namespace dovek_chat::program::deferred_startup {

struct Worker::State {
  explicit State(dovek_async::TaskHandle<Discovery> t) : task(std::move(t)) {}
  dovek_async::TaskHandle<Discovery> task;
};

namespace {

// A std::exception thrown by `discover` becomes the error text, so waiters see a throw and a
// returned error alike. The parameters are taken by value because the coroutine can outlive its
// caller's arguments.
[[nodiscard]] dovek_async::Async<Discovery> discover_blocking(Discover discover, dovek_async::Executor blocking) {
  auto op = dovek_async::run_blocking(blocking, [discover = std::move(discover)]() -> Discovery {
    try {
      return discover();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  co_return co_await std::move(op);
}

Discover instructions_discovery(std::filesystem::path cwd, std::filesystem::path global_file, bool include,
                                const dovek_env::Environment& env) {
  // The closure owns the paths and a copy of the options, environment variables included; it holds
  // no reference to `env`, which may be gone when the discovery runs.
  dovek_project_instructions::DiscoverOptions options;
  options.git.env = env.variables();
  return [cwd = std::move(cwd), global_file = std::move(global_file), include, options]() -> Discovery {
    return std::make_shared<const Context>(Context::discover(cwd, global_file, include, options));
  };
}

}  // namespace

dovek_async::Async<Discovery> Worker::result() const {
  // The frame keeps its own share of the state, so the task handle survives the wait even if this
  // Worker is destroyed meanwhile.
  auto s = state_;
  co_return co_await s->task.join();
}

std::expected<Worker, std::string> spawn_worker(Discover discover, dovek_async::Executor blocking) {
  try {
    auto task = dovek_async::spawn(blocking, discover_blocking(std::move(discover), blocking));
    return Worker(std::make_shared<Worker::State>(std::move(task)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<DeferredStartup> DeferredStartup::create(const dovek_config::paths::Paths& paths,
                                                         const dovek_config::Config& config,
                                                         const dovek_env::Environment& env, std::filesystem::path cwd) {
  return std::make_shared<DeferredStartup>(
      instructions_discovery(std::move(cwd), paths.agents_file(), config.include_project_instructions, env));
}

std::shared_ptr<DeferredStartup> DeferredStartup::for_session_loop(std::filesystem::path cwd,
                                                                   std::filesystem::path state_root,
                                                                   bool include_instructions,
                                                                   const dovek_env::Environment& env) {
  return std::make_shared<DeferredStartup>(
      instructions_discovery(std::move(cwd), state_root / "AGENTS.md", include_instructions, env));
}

std::expected<Worker, std::string> DeferredStartup::worker(dovek_async::Executor blocking) {
  // The lock is held across the spawn, so a concurrent caller waits and then finds `worker_` set
  // instead of starting a second run.
  std::lock_guard lock(mu_);
  if (worker_) return *worker_;
  if (!discover_) return std::unexpected(std::string("the deferred start-up discovery could not start"));
  Discover discover = std::move(*discover_);
  // The function is given up before the spawn is tried. If the spawn fails, this caller gets its
  // error text and later callers get the fixed message above; nothing is retried.
  discover_.reset();
  auto started = spawn_worker(std::move(discover), std::move(blocking));
  if (!started) return started;
  worker_ = *started;
  return *started;
}

dovek_async::Async<void> forward_context(std::shared_ptr<DeferredStartup> deferred, bool flag,
                                         app::event::AppEventSender events, dovek_async::Executor blocking) {
  Discovery result = std::unexpected(std::string());
  if (auto worker = deferred->worker(std::move(blocking)); worker) {
    auto op = worker->result();
    result = co_await std::move(op);
  } else {
    // A discovery that could not start joins the same path as one that ran and failed: one
    // warning, no event.
    result = std::unexpected(worker.error());
  }
  if (result) {
    (void)events.send(app::event::ProjectInstructions{std::move(*result), flag});
  } else {
    dovek_log::warn("velmora::cmd::deferred_startup", "startup context unavailable", {{"error", result.error()}});
  }
  // `events` goes with the coroutine's frame here.
}

StartHook chain(StartHookParts parts) {
  // `inner` may be empty and is then skipped, but `own` is called unchecked, and an empty
  // std::function would throw. Wrapping update, memory, What's New and deferred in turn makes them
  // run in exactly that order.
  auto wrap = [](StartHook inner, StartHook own) -> StartHook {
    return [inner = std::move(inner), own = std::move(own)](app::event::AppEventSender events) {
      if (inner) inner(events);
      own(std::move(events));
    };
  };
  StartHook hook = std::move(parts.update_start);
  hook = wrap(std::move(hook), std::move(parts.memory_catch_up));
  if (parts.whats_new_ack) hook = wrap(std::move(hook), std::move(*parts.whats_new_ack));
  return wrap(std::move(hook), std::move(parts.deferred_launch));
}

// The closures leave their captures unchanged when called, so the finished hook can run again, for
// instance after a reconnect.
StartHookParts standard_parts(StartHookInputs in, dovek_async::Executor ex, dovek_async::Executor blocking) {
  StartHookParts parts;
  parts.update_start = [update = in.update, ex, blocking](app::event::AppEventSender events) {
    update_background::start(update, std::move(events), ex, blocking);
  };
  parts.memory_catch_up = [memory = in.memory](app::event::AppEventSender) {
    if (memory) memory->catch_up();
  };
  if (in.whats_new) {
    parts.whats_new_ack = [whats_new = std::move(*in.whats_new)](app::event::AppEventSender) {
      whats_new.acknowledge();
    };
  }
  parts.deferred_launch = [deferred = in.deferred, flag = in.flag, ex, blocking](app::event::AppEventSender events) {
    if (!deferred) return;
    // The task handle is discarded: the hook returns at once and the context arrives later as an
    // event.
    dovek_async::spawn(ex, forward_context(deferred, flag, std::move(events), blocking));
  };
  return parts;
}

StartHook event_channel_hook(std::function<void()> ready, std::optional<StartHook> chain) {
  return [ready = std::move(ready), chain = std::move(chain)](app::event::AppEventSender events) {
    if (ready) ready();
    // Both a missing chain and an empty function inside the optional count as no chain.
    if (chain && *chain) (*chain)(std::move(events));
  };
}

}  // namespace dovek_chat::program::deferred_startup
