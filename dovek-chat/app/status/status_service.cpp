/*
 * Gathers what the chat knows without its session and turns it into the base snapshot for
 * `/status`. The daemon's status is awaited first, then the folder, updater and memory inputs are
 * collected, with the store's read sent to the blocking executor. pre_session_rows makes the
 * texts, which are then moved by position into the snapshot's fields. No step here returns an
 * error: what is missing shows up in the rows.
 */
#include "dovek-chat/app/status/status_service.h"

#include <filesystem>
#include <system_error>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "daemon-link/remote_control/daemon.h"
#include "daemon-link/remote_control/state.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/app/status/chat_status.h"

namespace dovek_chat::app::status::status_service {

namespace cd = dovek_chat::app::status::chat_status;

StatusService::StatusService(dovek_config::paths::Paths paths, std::shared_ptr<const dovek_config::Config> config,
                             dovek_env::Environment env,
                             std::shared_ptr<const memory::memory_service::ChatMemory> memory,
                             dovek_async::Executor blocking)
    : paths_(std::move(paths)),
      config_(std::move(config)),
      env_(std::move(env)),
      memory_(std::move(memory)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))) {}

// Defined here because destroying the unique_ptr needs the complete Executor type.
StatusService::~StatusService() = default;

dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>
StatusService::status_snapshot() const {
  auto asking = dovek_daemon_link::remote_control::daemon::status(paths_, *blocking_);
  auto remote = co_await std::move(asking);
  cd::PreSessionInputs in;
  in.remote_control = dovek_daemon_link::remote_control::status_label(remote);
  std::error_code ec;
  // The error code overload does not throw when the folder cannot be read, for example after it
  // was removed; the input then stays unset.
  if (auto cwd = std::filesystem::current_path(ec); !ec) in.cwd = std::move(cwd);
  in.auto_update_enabled = config_->auto_update_enabled;
  in.update_state = velmora_program::update_run::read_state(paths_.update_dir());
  // Both branches give a MemoryState value, whose life the reference extends to the end of the
  // coroutine, across the await below.
  const auto& memory = memory_ ? memory_->state() : dovek_chat::app::memory::memory_actions::MemoryState{};
  // A missing switch counts as off.
  in.use_memories = memory.use && memory.use->load();
  in.generate_memories = memory.generate && memory.generate->load();
  if (memory.service) {
    // The snapshot reads the state file and raw notes: file work.
    auto reading =
        dovek_async::run_blocking(*blocking_, [service = memory.service] { return service->store_status(); });
    in.memory_status = co_await std::move(reading);
    in.memory_queued = memory.service->queued_sessions();
  }
  auto rows = cd::pre_session_rows(in, env_);
  dovek_tui::status::StatusSnapshot out;
  // The order must match that of pre_session_rows: row 0 goes to the model, row 1 to the session,
  // and so on. All the fields are strings, so a swapped pair would compile and show values under
  // the wrong labels.
  std::string* fields[] = {&out.model,
                           &out.session,
                           &out.title,
                           &out.connection,
                           &out.remote_control,
                           &out.working_dir,
                           &out.git_branch,
                           &out.plan_mode,
                           &out.reasoning_effort,
                           &out.requested_speed,
                           &out.last_effective_speed,
                           &out.last_prompt_tokens,
                           &out.registered_tools,
                           &out.background_shells,
                           &out.updater,
                           &out.memory_use,
                           &out.memory_generation,
                           &out.memory_project,
                           &out.memory_pending,
                           &out.memory_last_consolidation,
                           &out.memory_last_error};
  // Stops at the shorter of the two: surplus rows are dropped, and fields without a row keep their
  // defaults.
  for (size_t i = 0; i < rows.size() && i < std::size(fields); ++i) *fields[i] = std::move(rows[i]);
  co_return std::optional(std::move(out));
}

}  // namespace dovek_chat::app::status::status_service
