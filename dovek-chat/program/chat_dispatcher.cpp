/*
 * Gathers what `/status` can show before a session is open. `status_snapshot` fills a
 * `PreSessionInputs` from the remote-control status, the working directory, the configuration, the
 * update state and the memory switches, has `pre_session_rows` turn it into text, and copies the
 * rows by position into a `StatusSnapshot`. The account label is kept in a shared object, so a
 * refresh made here is seen by its other holders.
 */
#include "dovek-chat/program/chat_dispatcher.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/remote_control/daemon.h"
#include "dovek-chat/program/chat_status.h"
#include "dovek-cli/base/native_boundary.h"
#include "dovek-core/model_catalog.h"

namespace velmora::cmd::chat_dispatcher {

// `config` must not be null, since `status_snapshot` dereferences it unchecked; `services.memory`
// may be.
ChatDispatcher::ChatDispatcher(std::string account_label, dovek_config::paths::Paths paths,
                               std::shared_ptr<const dovek_config::Config> config,
                               std::shared_ptr<dovek_tui::account_auth::AccountAuthDriver> account_auth,
                               dovek_async::Executor blocking, ChatServices services)
    : account_(std::make_shared<dovek_tui::app::chat_account::ChatAccount>(std::move(account_label),
                                                                           std::move(account_auth))),
      paths_(std::move(paths)),
      config_(std::move(config)),
      blocking_(std::move(blocking)),
      services_(std::move(services)) {}

// Can be const because it changes the shared account object, not the dispatcher's own pointer to
// it.
void ChatDispatcher::refresh_account_label() const { account_->refresh(); }

std::string ChatDispatcher::account_label() const { return account_->label(); }

// The coroutine reads members after it has been suspended, so the dispatcher must outlive it. No
// path here returns an error or an empty optional.
dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>
ChatDispatcher::status_snapshot() const {
  auto asking = remote_control::daemon::status(paths_, blocking_);
  auto remote = co_await std::move(asking);
  PreSessionInputs in;
  in.remote_control = remote_control::status_label(remote);
  std::error_code ec;
  // The overload with an error code does not throw for a deleted or unreadable directory; `cwd`
  // then stays empty and the directory and branch rows read "?".
  if (auto cwd = std::filesystem::current_path(ec); !ec) in.cwd = std::move(cwd);
  in.auto_update_enabled = config_->auto_update_enabled;
  in.update_state = updater::read_state(paths_.update_dir());
  const auto& memory = services_.memory ? services_.memory->state() : memory_actions::MemoryState{};
  // A switch that is absent counts as off, the same as one that holds false.
  in.use_memories = memory.use && memory.use->load();
  in.generate_memories = memory.generate && memory.generate->load();
  if (memory.service) {
    // The snapshot reads the state file and raw notes: file work.
    auto reading = dovek_async::run_blocking(blocking_, [service = memory.service] { return service->store_status(); });
    in.memory_status = co_await std::move(reading);
    in.memory_queued = memory.service->queued_sessions();
  }
  auto rows = pre_session_rows(in, services_.env);
  dovek_tui::status::StatusSnapshot out;
  // Must follow the order of `pre_session_rows` exactly, as nothing but position links a row to
  // its field: row 4 goes to `remote_control`, row 14 to `updater`, row 20 to `memory_last_error`.
  // A row added in one place only would shift the later ones.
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
  // Stops at the shorter of the two lists, so a length mismatch leaves fields empty or rows unused
  // instead of reading out of bounds.
  for (size_t i = 0; i < rows.size() && i < std::size(fields); ++i) *fields[i] = std::move(rows[i]);
  co_return std::optional(std::move(out));
}

}  // namespace velmora::cmd::chat_dispatcher
