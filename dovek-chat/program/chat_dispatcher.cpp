#include "dovek-chat/program/chat_dispatcher.h"

#include <exception>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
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

uint8_t remote_indicator(const remote_control::RemoteState& state) {
  using namespace dovek_remote::status;
  if (const auto* relay = std::get_if<remote_control::RemoteState::Relay>(&state.value)) {
    if (std::holds_alternative<Off>(relay->status.value)) return 0;
    if (std::holds_alternative<Connecting>(relay->status.value) ||
        std::holds_alternative<Connected>(relay->status.value))
      return 1;
    return 2;
  }
  if (const auto* down = std::get_if<remote_control::RemoteState::DaemonNotRunning>(&state.value))
    return down->name ? 2 : 0;
  return 2;
}

dovek_async::Async<ToggleOutcome> ChatDispatcher::set_remote_control(bool on) const {
  auto here = dovek_async::current_executor();
  auto executor = co_await std::move(here);
  // A task of its own, so that its end (abnormal or not) is the only thing this call waits for.
  auto task = dovek_async::spawn(executor, toggle_remote_control(on, paths_, services_.daemon, blocking_));
  std::string failure;
  try {
    auto joining = task.join();
    co_return co_await std::move(joining);
  } catch (const std::exception& e) {
    failure = std::string("Remote control could not change: ") + e.what();
  }
  if (on) co_return ToggleOutcome(std::in_place_index<0>, std::unexpected(std::move(failure)));
  co_return ToggleOutcome(std::in_place_index<1>, std::unexpected(std::move(failure)));
}

dovek_async::Async<RemoteNotice> ChatDispatcher::remote_control_notice() const {
  auto asking = remote_control::daemon::status(paths_, blocking_);
  auto state = co_await std::move(asking);
  co_return RemoteNotice{.notice = remote_control::status_notice(state, "/remote on"),
                         .indicator = remote_indicator(state)};
}

dovek_async::Async<dovek_tui::app::host_dispatcher::RemoteStatus> ChatDispatcher::remote_control_status() const {
  using State = dovek_tui::app::host_dispatcher::RemoteStatus::State;
  auto op = remote_control_notice();
  auto notice = co_await std::move(op);
  const State state = notice.indicator == 0 ? State::Off : notice.indicator == 1 ? State::On : State::Unknown;
  co_return dovek_tui::app::host_dispatcher::RemoteStatus{.text = std::move(notice.notice), .state = state};
}

dovek_async::Async<dovek_tui::app::host_dispatcher::RemoteChange> ChatDispatcher::change_remote_control(bool on) const {
  using Change = dovek_tui::app::host_dispatcher::RemoteChange;
  auto op = set_remote_control(on);
  auto outcome = co_await std::move(op);
  if (const auto* turned_on = std::get_if<0>(&outcome)) {
    if (!*turned_on) co_return Change{.kind = Change::Kind::Failed, .message = turned_on->error()};
    const bool sign_in = (*turned_on)->kind == remote_control::daemon::OnOutcome::Kind::SignInNeeded;
    co_return Change{.kind = sign_in ? Change::Kind::NeedsSignIn : Change::Kind::Done,
                     .message = (*turned_on)->sentence};
  }
  const auto& turned_off = std::get<1>(outcome);
  if (!turned_off) co_return Change{.kind = Change::Kind::Failed, .message = turned_off.error()};
  co_return Change{.kind = Change::Kind::Done, .message = *turned_off};
}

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
    // The first use of the store asks git for the project: file work.
    auto asking_project =
        dovek_async::run_blocking(blocking_, [service = memory.service] { return service->has_project(); });
    in.memory_project = co_await std::move(asking_project);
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
