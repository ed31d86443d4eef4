#include "dovek-chat/program/chat_dispatcher.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/remote_control/daemon.h"
#include "dovek-chat/program/chat_status.h"
#include "dovek-cli/base/native_boundary.h"
#include "dovek-core/model_catalog.h"

namespace velmora::cmd::chat_dispatcher {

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

void ChatDispatcher::set_memory_model(const dovek_client::settings::SessionSettings&) const {
  // The memory worker that would take the model is not part of this program yet.
}

dovek_async::Async<std::expected<memory_actions::MemoryStatus, std::string>> ChatDispatcher::memory_action(
    memory_actions::MemoryAction action, bool plan_mode) const {
  auto op = memory_actions::memory_action(std::move(action), plan_mode, services_.memory, paths_, blocking_);
  co_return co_await std::move(op);
}

std::expected<memory_actions::MemoryStatus, std::string> ChatDispatcher::memory_status() const {
  return memory_actions::memory_status(services_.memory);
}

std::expected<chat::host_services::MemoryOverview, CliError> ChatDispatcher::memory_overview() const {
  const auto& memory = services_.memory;
  return chat::host_services::memory_overview({.allowed = memory.enabled,
                                               .store = services_.memory_reader.get(),
                                               .has_project = memory.service && memory.service->has_project()});
}

void ChatDispatcher::refresh_account_label() const { account_->refresh(); }

std::string ChatDispatcher::account_label() const { return account_->label(); }

dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>
ChatDispatcher::status_snapshot() const {
  auto asking = remote_control::daemon::status(paths_, blocking_);
  auto remote = co_await std::move(asking);
  PreSessionInputs in;
  in.remote_control = remote_control::status_label(remote);
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) in.cwd = std::move(cwd);
  in.auto_update_enabled = config_->auto_update_enabled;
  in.update_state = updater::read_state(paths_.update_dir());
  const auto& memory = services_.memory;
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
  for (size_t i = 0; i < rows.size() && i < std::size(fields); ++i) *fields[i] = std::move(rows[i]);
  co_return std::optional(std::move(out));
}

std::expected<dovek_tui::memory_dialog::MemoryData, std::string> ChatDispatcher::memory_state() const {
  auto overview = memory_overview();
  if (!overview) return std::unexpected(overview.error().display());
  auto scope = [](memory::ScopeView v) {
    return dovek_tui::memory_dialog::MemoryScope{
        .path = std::move(v.curated_file), .text = std::move(v.text), .recent = std::move(v.raw_notes)};
  };
  const auto& m = services_.memory;
  dovek_tui::memory_dialog::MemoryData data{.global = scope(std::move(overview->global)),
                                            .project = std::nullopt,
                                            .use_memories = m.use && m.use->load(),
                                            .generate_memories = m.generate && m.generate->load(),
                                            .explicit_writes = m.enabled};
  if (overview->project) data.project = scope(std::move(*overview->project));
  return data;
}

std::expected<std::vector<dovek_tui::memory_dialog::ForgetMatch>, std::string> ChatDispatcher::forget_candidates(
    std::string_view query) const {
  if (auto status = memory_status(); !status) return std::unexpected(status.error());
  // What the search shows is granted: the chosen entry can then be forgotten.
  auto found = services_.memory.service->search(std::string(query));
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<dovek_tui::memory_dialog::ForgetMatch> matches;
  for (auto& f : *found)
    matches.push_back(
        {.path = std::move(f.path), .preview = std::move(f.preview), .text = std::move(f.entry), .line = f.line});
  return matches;
}

dovek_async::Async<std::expected<dovek_tui::memory_dialog::MemoryData, std::string>> ChatDispatcher::run_memory_action(
    dovek_tui::memory_dialog::MemoryDialogOutcome action, bool plan_mode) const {
  namespace md = dovek_tui::memory_dialog;
  using memory_actions::Scope;
  auto scope = [](bool project) { return project ? Scope::Project : Scope::User; };
  std::optional<memory_actions::MemoryAction> change;
  if (auto* run = std::get_if<md::outcome::Run>(&action)) {
    if (auto* r = std::get_if<md::action::Remember>(&run->action))
      change = memory_actions::Pin{r->text, scope(r->project)};
    else if (auto* r = std::get_if<md::action::Reset>(&run->action))
      change = memory_actions::ResetScope{scope(r->project)};
    else if (auto* f = std::get_if<md::action::Forget>(&run->action)) change = memory_actions::Forget{f->path, f->text};
  } else if (auto* u = std::get_if<md::outcome::SetUseMemories>(&action)) {
    change = memory_actions::UseMemories{u->value};
  } else if (auto* g = std::get_if<md::outcome::SetGenerateMemories>(&action)) {
    change = memory_actions::GenerateMemories{g->value};
  }
  if (!change) co_return std::unexpected(std::string("that memory action is not one this program runs"));
  auto op = memory_action(std::move(*change), plan_mode);
  if (auto done = co_await std::move(op); !done) co_return std::unexpected(std::move(done.error()));
  co_return memory_state();
}

}  // namespace velmora::cmd::chat_dispatcher
