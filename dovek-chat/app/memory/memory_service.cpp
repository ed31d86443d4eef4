/*
 * Holds the chat's memory state, turns it into what the dialogs show and turns their choices back
 * into changes. Reads go through memory_status or memory_overview, whose errors come back as text
 * for the user. A dialog choice becomes a MemoryAction in run_memory_action, runs through
 * memory_action with the plan mode flag, and is followed by a fresh memory_state read. The
 * coroutines use members of this object, so it must outlive them.
 */
#include "dovek-chat/app/memory/memory_service.h"

#include "async/awaitable.h"
#include "dovek-tui/display/settings.h"

namespace dovek_chat::app::memory::memory_service {

namespace host_services = dovek_chat::app::hosting::host_services;

ChatMemory::ChatMemory(memory_actions::MemoryState memory,
                       std::shared_ptr<const dovek_chat::app::memory::ScopeReader> reader,
                       dovek_config::paths::Paths paths, dovek_async::Executor blocking)
    : memory_(std::move(memory)),
      reader_(std::move(reader)),
      paths_(std::move(paths)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))) {}

// Defined here because deleting the unique_ptr's Executor needs its complete type.
ChatMemory::~ChatMemory() = default;

// Does nothing when the chat has no memory service.
void ChatMemory::set_foreground_model(const dovek_tui::display::settings::SessionSettings& settings) const {
  if (memory_.service) memory_.service->set_foreground_model(settings.model);
}

dovek_async::Async<std::expected<memory_actions::MemoryStatus, std::string>> ChatMemory::memory_action(
    memory_actions::MemoryAction action, bool plan_mode) const {
  auto op = memory_actions::memory_action(std::move(action), plan_mode, memory_, paths_, *blocking_);
  co_return co_await std::move(op);
}

std::expected<memory_actions::MemoryStatus, std::string> ChatMemory::memory_status() const {
  return memory_actions::memory_status(memory_);
}

std::expected<hosting::host_services::MemoryOverview, velmora_program::CliError> ChatMemory::memory_overview() const {
  // The overview borrows the reader as a raw pointer, which stays owned by reader_. Without a
  // service has_project is false, as the null test short-circuits.
  return hosting::host_services::memory_overview({.allowed = memory_.enabled,
                                                  .store = reader_.get(),
                                                  .has_project = memory_.service && memory_.service->has_project()});
}

std::expected<dovek_tui::memory_dialog::MemoryData, std::string> ChatMemory::memory_state() const {
  auto overview = memory_overview();
  if (!overview) return std::unexpected(overview.error().display());
  auto scope = [](dovek_chat::app::memory::ScopeView v) {
    return dovek_tui::memory_dialog::MemoryScope{
        .path = std::move(v.curated_file), .text = std::move(v.text), .recent = std::move(v.raw_notes)};
  };
  // The two switches are shared pointers that may be null; a missing switch reads as off.
  dovek_tui::memory_dialog::MemoryData data{.global = scope(std::move(overview->global)),
                                            .project = std::nullopt,
                                            .use_memories = memory_.use && memory_.use->load(),
                                            .generate_memories = memory_.generate && memory_.generate->load(),
                                            .explicit_writes = memory_.enabled};
  // The project stays empty when the overview has none, and the remember dialog decides from this
  // whether project memory can be chosen.
  if (overview->project) data.project = scope(std::move(*overview->project));
  return data;
}

std::expected<std::vector<dovek_tui::memory_dialog::ForgetMatch>, std::string> ChatMemory::forget_candidates(
    std::string_view query) const {
  // The status check has to come first: it fails when there is no service, and the search below
  // dereferences that pointer.
  if (auto status = memory_status(); !status) return std::unexpected(status.error());
  // What the search shows is granted: the chosen entry can then be forgotten.
  auto found = memory_.service->search(std::string(query));
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<dovek_tui::memory_dialog::ForgetMatch> matches;
  // The whole entry travels as the match's text, apart from the preview. Path and text come back
  // in the dialog's Forget action and name the entry to delete, so neither may be altered here.
  for (auto& f : *found)
    matches.push_back(
        {.path = std::move(f.path), .preview = std::move(f.preview), .text = std::move(f.entry), .line = f.line});
  return matches;
}

dovek_async::Async<std::expected<dovek_tui::memory_dialog::MemoryData, std::string>> ChatMemory::run_memory_action(
    dovek_tui::memory_dialog::MemoryDialogOutcome action, bool plan_mode) const {
  namespace md = dovek_tui::memory_dialog;
  using memory_actions::Scope;
  // The dialog knows just project or not; false means the user scope, which the store calls
  // Global.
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
  // An outcome that matched no branch above leaves the change empty and ends here, before the
  // memory is touched.
  if (!change) co_return std::unexpected(std::string("that memory action is not one this program runs"));
  auto op = memory_action(std::move(*change), plan_mode);
  if (auto done = co_await std::move(op); !done) co_return std::unexpected(std::move(done.error()));
  // The state is read again after the change so the dialog shows its effect. If this read fails,
  // the caller gets an error although the change itself was made.
  co_return memory_state();
}

}  // namespace dovek_chat::app::memory::memory_service
