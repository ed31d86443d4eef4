#pragma once

// Long-term memory as the server shares it among its sessions: one process runtime whose recall
// and learning switches follow config.toml's `[memory]` settings, reread before every turn of a
// server that started it itself, and for each live session a runtime of its own that follows the
// server's switches within its own base switch.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/paths.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_runtime::memory_worker {
class MemoryWorker;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}

namespace dovek_app_server::memory {

// The three one-byte switches the server's memory started with; a session's runtime is made with
// the same ones.
struct Policy {
  uint8_t use = 0;
  uint8_t generate = 0;
  uint8_t allowed = 0;
  bool any_on() const { return use != 0 || generate != 0 || allowed != 0; }
};

// The policy of a process: memory allowed unless it runs with --no-memory, and then recall and
// learning on unless `settings` turns them off.
Policy policy_for(bool allowed, const std::optional<dovek_config::MemoryConfig>& settings);

// A memory runtime made with `policy`: recall and learning as its first two switches, deletions
// and explicit writes allowed when memory is.
[[nodiscard]] std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_for(
    const Policy& policy, dovek_config::paths::Paths paths, std::optional<std::filesystem::path> workspace);

// What the server asks of the background memory worker.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void catch_up() const = 0;
  // Learning was turned on again: the sessions it missed are to be looked at.
  virtual void rearm_catch_up() const = 0;
  // The session's turn just finished; the worker coalesces repeated requests for one session.
  virtual void enqueue_session(const dovek_core::session::ChatSession& session) const = 0;
  // Sessions and passes still waiting or being worked on.
  virtual uint64_t pending_count() const = 0;
};

// The program's worker as the server asks it.
[[nodiscard]] std::shared_ptr<const Worker> process_worker(
    std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker);

class ServerMemory {
 public:
  // The process memory, its worker running on `runtime` and asked to catch up; none when every
  // switch of `policy` is off.
  static std::shared_ptr<ServerMemory> start(
      Policy policy, dovek_config::paths::Paths paths, const dovek_config::Config& config,
      std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials, dovek_async::Runtime& runtime);
  // A runtime and worker that already run (an in-process server); settings are not reread.
  static std::shared_ptr<ServerMemory> shared(Policy policy, dovek_config::paths::Paths paths,
                                              std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                              std::shared_ptr<const Worker> worker);

  const Policy& policy() const { return policy_; }
  const dovek_config::paths::Paths& paths() const { return paths_; }
  // Its recall and learning switches are the server's current memory settings.
  const std::shared_ptr<dovek_memory::runtime::MemoryRuntime>& runtime() const { return runtime_; }
  const Worker& worker() const { return *worker_; }
  // Rereads the settings when this server started its memory; an unreadable config.toml keeps
  // the switches as they are.
  void refresh() const;

 private:
  ServerMemory(Policy policy, dovek_config::paths::Paths paths,
               std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime, std::shared_ptr<const Worker> worker,
               bool reread);

  const Policy policy_;
  const dovek_config::paths::Paths paths_;
  const std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_;
  const std::shared_ptr<const Worker> worker_;
  const bool reread_;
  // The memory settings last parsed and the config.toml text they came from (none: a missing
  // file): every turn rereads the file, and the same text parses to the same settings.
  struct Parsed {
    std::optional<std::string> text;
    std::optional<dovek_config::MemoryConfig> settings;
  };
  mutable std::atomic<std::shared_ptr<const Parsed>> parsed_;
};

// The process runtime's switches under `settings` (both keys absent without a `[memory]` table):
// each is `base` unless its key is false. Learning turned back on re-arms the worker's catch-up.
void apply_settings(dovek_memory::runtime::MemoryRuntime& runtime, bool base,
                    const std::optional<dovek_config::MemoryConfig>& settings, const Worker& worker);

class SessionMemory {
 public:
  // `base`: whether the session may use memory at all.
  SessionMemory(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> session, bool base,
                std::shared_ptr<const ServerMemory> server);

  // Before a turn: the server's settings refreshed and taken over within the session's base
  // switch; the memory block the turn carries, none when recall is off or there is nothing to
  // recall. Blocking file work.
  std::optional<std::string> before_turn() const;
  // After a turn of the user's own (the plain origin): the session is queued for extraction.
  void after_turn(const dovek_core::session::ChatSession& session, bool plain_origin) const;

  const std::shared_ptr<dovek_memory::runtime::MemoryRuntime>& runtime() const { return session_; }

 private:
  const std::shared_ptr<dovek_memory::runtime::MemoryRuntime> session_;
  const bool base_;
  const std::shared_ptr<const ServerMemory> server_;
};

}  // namespace dovek_app_server::memory
