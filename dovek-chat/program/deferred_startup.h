#pragma once

// Work the interactive start postpones until the interface is up and has opened its event
// channel: the background update check, the memory worker's catch-up, the What's New
// acknowledgement, and the discovery of the project instructions, which runs once off the
// interface's thread and is handed to everyone who waits for it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/changelog/changelog.h"
#include "dovek-chat/app/event.h"

namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}
namespace dovek_runtime::memory_worker {
class MemoryWorker;
}
namespace dovek_chat::program::update_background {
struct BackgroundUpdate;
}

namespace dovek_chat::program::deferred_startup {

using Context = dovek_project_instructions::ProjectInstructionsContext;
using Discovery = std::expected<std::shared_ptr<const Context>, std::string>;
// The discovery with its own copy of its inputs.
using Discover = std::function<Discovery()>;

// A shared handle on the discovery's result: copies await the one run and all get its result.
class Worker {
 public:
  struct State;
  explicit Worker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] dovek_async::Async<Discovery> result() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts `discover` as blocking work on `blocking`; fails when that cannot start.
[[nodiscard]] std::expected<Worker, std::string> spawn_worker(Discover discover, dovek_async::Executor blocking);

class DeferredStartup {
 public:
  explicit DeferredStartup(Discover discover) : discover_(std::move(discover)) {}

  // The chat's: project instructions for `cwd` under the configuration, with the state root's
  // AGENTS.md as the global file.
  static std::shared_ptr<DeferredStartup> create(const dovek_config::paths::Paths& paths,
                                                 const dovek_config::Config& config, const dovek_env::Environment& env,
                                                 std::filesystem::path cwd);
  // The terminal session loop's: `cwd`, `<state root>/AGENTS.md` and whether instructions are read.
  static std::shared_ptr<DeferredStartup> for_session_loop(std::filesystem::path cwd, std::filesystem::path state_root,
                                                           bool include_instructions,
                                                           const dovek_env::Environment& env);

  // The worker's handle; the first request starts the discovery, later ones share it.
  [[nodiscard]] std::expected<Worker, std::string> worker(dovek_async::Executor blocking);

 private:
  std::mutex mu_;
  std::optional<Discover> discover_;
  std::optional<Worker> worker_;
};

// Awaits the discovery and sends the context with `flag` to the interface, or logs
// "startup context unavailable" when it failed; drops `events` at the end.
dovek_async::Async<void> forward_context(std::shared_ptr<DeferredStartup> deferred, bool flag,
                                         app::event::AppEventSender events, dovek_async::Executor blocking);

// A start hook: given the interface's event sender once, it does its share of the postponed work.
using StartHook = std::function<void(app::event::AppEventSender)>;

// The hooks of one interactive start, innermost first.
struct StartHookParts {
  StartHook update_start;
  StartHook memory_catch_up;
  std::optional<StartHook> whats_new_ack;  // only when a What's New notice is pending
  StartHook deferred_launch;
};

// One chain: each hook calls the one it wraps with the same sender before doing its own work.
StartHook chain(StartHookParts parts);

struct StartHookInputs {
  std::shared_ptr<update_background::BackgroundUpdate> update;  // none: no background check
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> memory;
  std::optional<app::changelog::WhatsNew> whats_new;
  std::shared_ptr<DeferredStartup> deferred;
  bool flag = false;  // travels unchanged with the discovered context
};

// The hooks over the real pieces; the tasks they start run on `ex` (and `blocking`).
StartHookParts standard_parts(StartHookInputs in, dovek_async::Executor ex, dovek_async::Executor blocking);

// Called by the interface once its event channel exists: signals `ready`, then runs the chain,
// or drops the sender when there is none.
StartHook event_channel_hook(std::function<void()> ready, std::optional<StartHook> chain);

}  // namespace dovek_chat::program::deferred_startup
