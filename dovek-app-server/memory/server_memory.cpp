#include "dovek-app-server/memory/server_memory.h"

#include <utility>

#include "dovek-runtime/memory_worker.h"
#include "log/log.h"

namespace dovek_app_server::memory {

namespace {

// The program's worker: it is not enabled yet, so only the catch-up reaches it.
class RuntimeWorker final : public Worker {
 public:
  explicit RuntimeWorker(std::shared_ptr<dovek_runtime::memory_worker::MemoryWorker> worker)
      : worker_(std::move(worker)) {}
  void catch_up() const override { worker_->catch_up(); }
  void rearm_catch_up() const override { worker_->catch_up(); }
  void enqueue_session(const std::string&) const override {}

 private:
  std::shared_ptr<dovek_runtime::memory_worker::MemoryWorker> worker_;
};

}  // namespace

ServerMemory::ServerMemory(Policy policy, dovek_config::paths::Paths paths, std::shared_ptr<Switches> runtime,
                           std::shared_ptr<const Worker> worker, bool reread)
    : policy_(policy),
      paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      worker_(std::move(worker)),
      reread_(reread) {}

std::shared_ptr<ServerMemory> ServerMemory::start(
    Policy policy, dovek_config::paths::Paths paths, const dovek_config::Config& config,
    std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials) {
  if (!policy.any_on()) return nullptr;
  const dovek_runtime::memory_worker::MemorySettings settings{
      .allowed = policy.allowed != 0, .use = policy.use != 0, .generate = policy.generate != 0};
  auto worker = std::make_shared<RuntimeWorker>(
      dovek_runtime::memory_worker::for_process(settings, paths, config, std::move(credentials)));
  worker->catch_up();
  return std::shared_ptr<ServerMemory>(new ServerMemory(
      policy, std::move(paths), std::make_shared<Switches>(/*base_on=*/true), std::move(worker), /*reread=*/true));
}

std::shared_ptr<ServerMemory> ServerMemory::shared(Policy policy, dovek_config::paths::Paths paths,
                                                   std::shared_ptr<Switches> runtime,
                                                   std::shared_ptr<const Worker> worker) {
  return std::shared_ptr<ServerMemory>(
      new ServerMemory(policy, std::move(paths), std::move(runtime), std::move(worker), /*reread=*/false));
}

void apply_settings(Switches& runtime, const std::optional<dovek_config::MemoryConfig>& settings,
                    const Worker& worker) {
  const bool base = runtime.base;
  const bool recall = base && !(settings && settings->use_memories == false);
  const bool learning = base && !(settings && settings->generate_memories == false);
  runtime.recall.store(recall);
  if (!runtime.learning.exchange(learning) && learning) worker.rearm_catch_up();
}

void ServerMemory::refresh() const {
  if (!reread_) return;
  auto config = dovek_config::Config::load(paths_);
  if (!config) {
    dovek_log::warn("dovek_app_server::memory", "memory settings could not be reread",
                    {{"error", config.error().to_string()}});
    return;
  }
  apply_settings(*runtime_, config->memory, *worker_);
}

SessionMemory::SessionMemory(std::shared_ptr<Switches> session, std::shared_ptr<const ServerMemory> server)
    : session_(std::move(session)), server_(std::move(server)) {}

bool SessionMemory::before_turn() const {
  server_->refresh();
  const Switches& shared = *server_->runtime();
  session_->recall.store(shared.recall.load() && session_->base);
  session_->learning.store(shared.learning.load() && session_->base);
  return session_->recall.load();
}

void SessionMemory::after_turn(const std::string& session_id, bool plain_origin) const {
  if (plain_origin) server_->worker().enqueue_session(session_id);
}

}  // namespace dovek_app_server::memory
