/*
 * Turns memory settings into switches on live runtimes and moves data between turns and the memory
 * store. The process runtime holds the current switches: refresh() rereads config.toml and writes
 * them there, unless the runtime was handed in already running. A session's before_turn()
 * refreshes first, then copies those switches, narrowed by its own base switch, into the session's
 * runtime, and last renders the recall block. after_turn() passes the finished session to the one
 * worker that the sessions share.
 */
#include "dovek-app-server/memory/server_memory.h"

#include <utility>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-runtime/memory_worker.h"
#include "log/log.h"
#include "memory/recall.h"
#include "memory/runtime.h"

namespace dovek_app_server::memory {

namespace {

// Forwards calls unchanged to the runtime's worker and shares ownership of it, so the worker
// object lives at least as long as this adapter.
class RuntimeWorker final : public Worker {
 public:
  explicit RuntimeWorker(std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker)
      : worker_(std::move(worker)) {}
  void catch_up() const override { worker_->catch_up(); }
  void rearm_catch_up() const override { worker_->rearm_catch_up(); }
  void enqueue_session(const dovek_core::session::ChatSession& session) const override {
    worker_->enqueue_session(session);
  }
  uint64_t pending_count() const override { return worker_->pending_count(); }

 private:
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker_;
};

}  // namespace

// A process without memory gets all zeros whatever the settings say. Otherwise an absent key
// counts as on: use_memories false with generate_memories absent gives use 0, generate 1, allowed
// 1.
Policy policy_for(bool allowed, const std::optional<dovek_config::MemoryConfig>& settings) {
  if (!allowed) return {};
  const bool use = !settings || settings->use_memories.value_or(true);
  const bool generate = !settings || settings->generate_memories.value_or(true);
  return {.use = use, .generate = generate, .allowed = 1};
}

std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_for(const Policy& policy,
                                                                  dovek_config::paths::Paths paths,
                                                                  std::optional<std::filesystem::path> workspace) {
  return dovek_memory::runtime::MemoryRuntime::new_with_policy({.use_memories = policy.use != 0,
                                                                .generate_memories = policy.generate != 0,
                                                                .explicit_writes = policy.allowed != 0},
                                                               std::move(paths), std::move(workspace));
}

std::shared_ptr<const Worker> process_worker(std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker) {
  return std::make_shared<const RuntimeWorker>(std::move(worker));
}

ServerMemory::ServerMemory(Policy policy, dovek_config::paths::Paths paths,
                           std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                           std::shared_ptr<const Worker> worker, bool reread)
    : policy_(policy),
      paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      worker_(std::move(worker)),
      reread_(reread) {}

std::shared_ptr<ServerMemory> ServerMemory::start(
    Policy policy, dovek_config::paths::Paths paths, const dovek_config::Config& config,
    std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials, dovek_async::Runtime& runtime) {
  // Callers must be ready for null here. One switch is enough to start, so a policy with only
  // `allowed` set still gets a runtime and a worker.
  if (!policy.any_on()) return nullptr;
  // The process runtime serves no session of its own: its switches carry the settings, and the
  // worker learns while its learning switch is on.
  auto memory = dovek_runtime::memory_worker::for_process(runtime.executor(), runtime.blocking_executor(),
                                                          {.use_memories = policy.use != 0,
                                                           .generate_memories = policy.generate != 0,
                                                           .explicit_writes = policy.allowed != 0},
                                                          paths, config, std::move(credentials), config.default_model);
  auto worker = process_worker(std::move(memory.worker));
  worker->catch_up();
  // The constructor is private, so std::make_shared cannot reach it. `paths` is moved only now
  // because for_process needed it above.
  return std::shared_ptr<ServerMemory>(
      new ServerMemory(policy, std::move(paths), std::move(memory.runtime), std::move(worker), /*reread=*/true));
}

std::shared_ptr<ServerMemory> ServerMemory::shared(Policy policy, dovek_config::paths::Paths paths,
                                                   std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                                   std::shared_ptr<const Worker> worker) {
  return std::shared_ptr<ServerMemory>(
      new ServerMemory(policy, std::move(paths), std::move(runtime), std::move(worker), /*reread=*/false));
}

void apply_settings(dovek_memory::runtime::MemoryRuntime& runtime, bool base,
                    const std::optional<dovek_config::MemoryConfig>& settings, const Worker& worker) {
  // An empty optional compares unequal to false, so an absent key leaves `base` in force; only an
  // explicit false turns a switch off.
  const bool recall = base && !(settings && settings->use_memories == false);
  const bool learning = base && !(settings && settings->generate_memories == false);
  runtime.set_use_memories(recall);
  // The old value has to be read before it is overwritten, or the change from off to on could not
  // be seen. Learning that goes off, on, on re-arms once, at the first on.
  const bool was_learning = runtime.generate_memories();
  runtime.set_generate_memories(learning);
  if (!was_learning && learning) worker.rearm_catch_up();
}

void ServerMemory::refresh() const {
  if (!reread_) return;
  auto failed = [](const dovek_config::ConfigError& error) {
    dovek_log::warn("dovek_app_server::memory", "memory settings could not be reread", {{"error", error.to_string()}});
  };
  // A missing file is a successful read that holds no text; a read error leaves the switches and
  // the cached settings untouched.
  auto text = dovek_config::Config::read_text(paths_);
  if (!text) return failed(text.error());
  auto last = parsed_.load(std::memory_order_acquire);
  // The whole text is compared, so an edit is noticed even if it keeps the file's length. A
  // missing file also differs from an empty one, since no text is unequal to "".
  if (!last || last->text != *text) {
    std::optional<dovek_config::MemoryConfig> settings;
    if (*text) {
      auto config = dovek_config::Config::from_toml(**text);
      // Returning before the store keeps the last good settings cached. The broken text is
      // therefore parsed, and warned about, again at the next refresh until it changes.
      if (!config) return failed(config.error());
      settings = std::move(config->memory);
    }
    last = std::make_shared<const Parsed>(Parsed{.text = std::move(*text), .settings = std::move(settings)});
    // The snapshot is complete and const before it is published, so a concurrent refresh sees
    // either the old one or the new one whole. Two refreshes may both parse the same edit; the
    // later store wins.
    parsed_.store(last, std::memory_order_release);
  }
  // Runs even when the text has not changed, which puts back a switch that was flipped on the
  // runtime directly. The starting policy is not consulted: with an empty config.toml both
  // switches come out on.
  apply_settings(*runtime_, /*base=*/true, last->settings, *worker_);
}

// Both pointers are dereferenced without a check, so a null result of ServerMemory::start must be
// caught before a session is built on it.
SessionMemory::SessionMemory(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> session, bool base,
                             std::shared_ptr<const ServerMemory> server)
    : session_(std::move(session)), base_(base), server_(std::move(server)) {}

std::optional<std::string> SessionMemory::before_turn() const {
  server_->refresh();
  const auto& shared = *server_->runtime();
  // Both sides must agree: a session whose base is off stays off whatever the server says, and a
  // session cannot turn on what the server has off.
  session_->set_use_memories(shared.use_memories() && base_);
  session_->set_generate_memories(shared.generate_memories() && base_);
  // Tested after both switches are set, so learning still follows the server on turns where recall
  // is off.
  if (!session_->use_memories()) return std::nullopt;
  return dovek_memory::recall::render_memory_context(session_->store());
}

void SessionMemory::after_turn(const dovek_core::session::ChatSession& session, bool plain_origin) const {
  if (plain_origin) server_->worker().enqueue_session(session);
}

}  // namespace dovek_app_server::memory
