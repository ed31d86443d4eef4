/*
 * Adapts one shared MemoryRuntime to the two interfaces the chat uses: StoreService for changes,
 * search and status, StoreReader for the scope view. Calls translate the chat's scope into the
 * store's, run against the runtime or its store, and turn a MemoryError into text or a CliError.
 * Search and forget are tied together: search records grants in the runtime, and delete_granted
 * relies on them. chat_memory_state builds the service and the initial switches from the same
 * runtime, or a disabled state when there is none.
 */
#include "dovek-chat/app/memory/memory_store.h"

#include <string>
#include <utility>

#include "dovek-runtime/memory_worker.h"
#include "memory/forget.h"
#include "memory/runtime.h"
#include "memory/search.h"
#include "memory/store.h"
#include "memory/store/curated.h"
#include "memory/store/raw_files.h"
#include "memory/store/reset.h"
#include "memory/store/status.h"

namespace dovek_chat::app::memory {

namespace {

namespace ma = dovek_chat::app::memory::memory_actions;
using dovek_memory::MemoryError;

// The actions' User scope is the store's Global scope; whatever is not Project maps there.
dovek_memory::MemoryScope store_scope(ma::Scope scope) {
  return scope == ma::Scope::Project ? dovek_memory::MemoryScope::Project : dovek_memory::MemoryScope::Global;
}
// The same mapping for the scope view's own enum, so both kinds of caller reach the store alike.
dovek_memory::MemoryScope store_scope(MemoryScope scope) {
  return scope == MemoryScope::Project ? dovek_memory::MemoryScope::Project : dovek_memory::MemoryScope::Global;
}

velmora_program::CliError cli_error(const MemoryError& e) { return velmora_program::CliError(e.message()); }

[[nodiscard]] std::expected<void, std::string> texted(std::expected<void, MemoryError> r) {
  if (!r) return std::unexpected(r.error().message());
  return {};
}

// Only 1 takes the singular: "1 pending candidate", but "0 pending candidates".
std::string count_of(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

namespace status = dovek_memory::store::status;

// Copies the failure into the chat's types, with the category as an owned string, so the result
// does not depend on the snapshot staying alive.
std::optional<ActiveFailure> chat_failure(const std::optional<status::ActiveFailure>& f) {
  if (!f) return std::nullopt;
  return ActiveFailure{
      .operation = f->operation == status::MemoryOperation::Consolidation ? MemoryOperation::Consolidation
                                                                          : MemoryOperation::Extraction,
      .scope = f->scope == dovek_memory::MemoryScope::Project ? MemoryScope::Project : MemoryScope::Global,
      .category = std::string(f->category),
      .at = f->occurred_at};
}

// Folds both scopes into one status: it starts from the global figures and adds the project's when
// there is one. With 1 candidate in global and 2 in the project, the chat sees 3.
StoreStatus store_status_of(const status::MemoryStatusSnapshot& s) {
  StoreStatus out{.has_project = s.project.has_value(),
                  .pending_candidates = s.global.pending_candidates,
                  .pending_lower_bound = s.global.pending_truncated,
                  .consolidation_known = s.last_consolidation_known,
                  .last_consolidated_at = s.global.last_consolidated_at,
                  .failure_known = s.last_error_known,
                  .active_failure = chat_failure(s.active_failure())};
  if (s.project) {
    out.pending_candidates += s.project->pending_candidates;
    // A sum with one truncated part is itself only a lower bound.
    out.pending_lower_bound = out.pending_lower_bound || s.project->pending_truncated;
    // Keeps the later of the two times. Presence is tested apart from the value, so a time of 0
    // still counts as a consolidation and is not taken for a missing one.
    if (auto at = s.project->last_consolidated_at; at && (!out.last_consolidated_at || *at > *out.last_consolidated_at))
      out.last_consolidated_at = at;
  }
  return out;
}

// "3 pending candidates, last consolidation 2025-01-02T03:04:05Z, last error none; learning: 0
// ineligible ranges, ..." of one scope; the snapshot tells what the store can vouch for.
std::string scope_text(const status::MemoryStatusSnapshot& s, const status::MemoryScopeStatus& scope) {
  std::string text = (scope.pending_truncated ? "at least " : "") +
                     count_of(scope.pending_candidates, "pending candidate", "pending candidates");
  text += ", last consolidation ";
  // Unknown and not yet differ: the first means the snapshot cannot tell, the second that it can
  // and the scope has no consolidation time. The flag belongs to the whole snapshot, so it is
  // tested before the scope's own value.
  if (!s.last_consolidation_known) text += "unknown";
  else if (scope.last_consolidated_at) text += format_timestamp(*scope.last_consolidated_at);
  else text += "not yet";
  text += ", last error ";
  // The scope's own latest failure, by the snapshot's rule.
  const status::MemoryStatusSnapshot alone{.global = scope};
  // The copy above puts this scope in the global slot and leaves the project empty, so a newer
  // failure in the other scope cannot hide this one. The slot does not show in the text, which
  // names the operation, category and time but no scope.
  if (!s.last_error_known) {
    text += "unknown";
  } else if (auto f = alone.active_failure()) {
    text += std::string(f->operation == status::MemoryOperation::Consolidation ? "consolidation " : "extraction ") +
            std::string(f->category) + " at " + format_timestamp(f->occurred_at);
  } else {
    text += "none";
  }
  const auto& l = scope.learning;
  text += "; learning: " + count_of(l.ineligible_ranges, "ineligible range", "ineligible ranges") + ", " +
          count_of(l.abstentions, "abstention", "abstentions") + ", " +
          count_of(l.rejected_candidates, "rejected candidate", "rejected candidates") + ", " +
          count_of(l.published_accounts, "published task account", "published task accounts") + ", " +
          count_of(l.failed_attempts, "failed attempt", "failed attempts");
  return text;
}

// The runtime must not be null, as methods here dereference it unchecked. The worker may be null,
// and the calls that need it then do nothing or report zero.
class StoreService final : public ma::MemoryService {
 public:
  StoreService(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
               std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker)
      : runtime_(std::move(runtime)), worker_(std::move(worker)) {}

  std::expected<void, std::string> append_pinned(ma::Scope scope, const std::string& text) override {
    return texted(dovek_memory::store::curated::append_pinned(runtime_->store(), store_scope(scope), text));
  }
  std::expected<void, std::string> delete_granted(const std::string& path, const std::string& text) override {
    // The runtime accepts just an entry that was shown earlier in this process, so a path and text
    // that no search or read returned come back as an error.
    auto deleted = runtime_->delete_granted(path, text);
    if (!deleted) return std::unexpected(deleted.error().message());
    return {};
  }
  std::expected<void, std::string> reset_scope(ma::Scope scope) override {
    return texted(dovek_memory::store::reset::reset_scope(runtime_->store(), store_scope(scope)));
  }
  void rearm_catch_up() override {
    if (worker_) worker_->rearm_catch_up();
  }
  // Pushes the chat's switches into the runtime, which keeps its own values; without this call the
  // two would drift apart after a change.
  void follow_switches(bool use, bool generate) override {
    runtime_->set_use_memories(use);
    runtime_->set_generate_memories(generate);
  }
  std::expected<std::vector<ma::FoundEntry>, std::string> search(const std::string& query) override {
    auto results =
        dovek_memory::search::search(runtime_->store(), query, std::nullopt, dovek_memory::search::kMaxResults);
    if (!results) return std::unexpected(results.error().message());
    // Grants are recorded from the complete results, and before the loop below moves their paths
    // and texts away. Without them the entries returned here could not be deleted.
    runtime_->record_search_grants(*results);
    std::vector<ma::FoundEntry> found;
    // Only what a forget can name: a line outside any entry cannot be forgotten.
    for (auto& r : *results)
      if (r.deletion_unit)
        found.push_back(
            {.path = std::move(r.path), .line = r.start_line, .preview = std::move(r.text), .entry = *r.deletion_unit});
    return found;
  }
  // The scope's part of the store's status snapshot.
  std::expected<ma::ScopeSnapshot, std::string> snapshot(ma::Scope scope) override {
    auto snapshot = dovek_memory::store::status::status_snapshot(runtime_->store());
    if (!snapshot) return std::unexpected(snapshot.error().message());
    if (scope == ma::Scope::User) return ma::ScopeSnapshot{scope_text(*snapshot, snapshot->global)};
    // A folder without a project is an error here, while store_status reports the same case as
    // has_project being false.
    if (!snapshot->project) return std::unexpected(MemoryError(MemoryError::ProjectUnavailable{}).message());
    return ma::ScopeSnapshot{scope_text(*snapshot, *snapshot->project)};
  }
  std::expected<StoreStatus, std::string> store_status() override {
    auto snapshot = dovek_memory::store::status::status_snapshot(runtime_->store());
    if (!snapshot) return std::unexpected(snapshot.error().message());
    return store_status_of(*snapshot);
  }
  // Without a worker there is no queue, which counts as zero sessions.
  uint64_t queued_sessions() const override { return worker_ ? worker_->pending_count() : 0; }
  void set_foreground_model(const std::string& model) override {
    if (worker_) worker_->set_foreground_model(model);
  }
  bool has_project() const override { return runtime_->store().project().has_value(); }

 private:
  // Shared with the reader when both are made from one runtime, so a pin made through the service
  // shows in the next read.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_;
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker_;
};

// Read side of the same runtime, with failures as CliError. Although its methods are const,
// finish_pending_forget can change the stored files.
class StoreReader final : public ScopeReader {
 public:
  explicit StoreReader(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime) : runtime_(std::move(runtime)) {}

  std::expected<ScopePaths, velmora_program::CliError> scope_paths(MemoryScope scope) const override {
    auto paths = store().scope_paths(store_scope(scope));
    if (!paths) return std::unexpected(cli_error(paths.error()));
    return ScopePaths{.folder = paths->dir, .curated = paths->memory_file};
  }
  std::expected<std::vector<std::filesystem::path>, velmora_program::CliError> raw_memory_paths(
      MemoryScope scope) const override {
    auto folder = store().scope_paths(store_scope(scope));
    if (!folder) return std::unexpected(cli_error(folder.error()));
    auto listed = dovek_memory::store::raw_files::raw_memory_paths(store(), store_scope(scope));
    if (!listed) return std::unexpected(cli_error(listed.error()));
    // The store names them from the memories folder; the view wants them from the scope's.
    std::vector<std::filesystem::path> out;
    // Joins the listed path to the memories folder and then takes it relative to the scope's:
    // projects/k/a/n.md seen from the folder projects/k becomes a/n.md. The step is purely
    // lexical, so it neither touches the disk nor resolves symbolic links.
    for (const auto& relative : *listed)
      out.push_back((store().memories_dir() / relative).lexically_relative(folder->dir));
    return out;
  }
  std::expected<bool, velmora_program::CliError> has_pending_forget(MemoryScope scope) const override {
    auto pending = dovek_memory::forget::has_pending_forget(store(), store_scope(scope));
    if (!pending) return std::unexpected(cli_error(pending.error()));
    return *pending;
  }
  // Builds the error for the scope without looking whether a deletion is pending;
  // has_pending_forget answers that.
  velmora_program::CliError pending_forget_error(MemoryScope scope) const override {
    return cli_error(MemoryError(MemoryError::PendingForget{store_scope(scope)}));
  }
  // A store that takes no explicit writes may not complete a deletion either, so callers can ask
  // this before finish_pending_forget.
  bool finishes_deletions() const override { return store().explicit_writes(); }
  std::expected<void, velmora_program::CliError> finish_pending_forget(std::string_view label) const override {
    // The scope arrives as a label, and only the exact text "global" selects Global; other labels
    // mean the project.
    const auto scope = label == "global" ? dovek_memory::MemoryScope::Global : dovek_memory::MemoryScope::Project;
    auto done = dovek_memory::forget::finish_pending_forget(store(), scope);
    if (!done) return std::unexpected(cli_error(done.error()));
    return {};
  }
  std::string project_key() const override {
    const auto& project = store().project();
    // An empty key stands for no project.
    return project ? project->key : std::string();
  }
  std::expected<std::string, velmora_program::CliError> read_curated(MemoryScope scope) const override {
    auto text = store().read_curated_text(store_scope(scope));
    if (!text) return std::unexpected(cli_error(text.error()));
    // The store's answer is optional inside the expected: a scope with no curated text reads as an
    // empty string, while a failed read is an error.
    return std::move(*text).value_or(std::string());
  }

 private:
  const dovek_memory::store::MemoryStore& store() const { return runtime_->store(); }
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_;
};

}  // namespace

std::shared_ptr<ma::MemoryService> store_service(
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
    std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker) {
  return std::make_shared<StoreService>(std::move(runtime), std::move(worker));
}

std::shared_ptr<const ScopeReader> store_reader(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime) {
  return std::make_shared<const StoreReader>(std::move(runtime));
}

// The switches are new atomics that start with the runtime's values but are not linked to them.
// Later changes reach the runtime through follow_switches.
ma::MemoryState chat_memory_state(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker) {
  // This is the --no-memory state: no service and null switches, which users of the state must
  // test before loading.
  if (!runtime) return {.service = nullptr, .enabled = false, .use = {}, .generate = {}};
  auto use = std::make_shared<std::atomic<bool>>(runtime->use_memories());
  auto generate = std::make_shared<std::atomic<bool>>(runtime->generate_memories());
  // The runtime is moved away here, so both switches have to be read from it before this
  // statement.
  return {.service = store_service(std::move(runtime), std::move(worker)),
          .enabled = true,
          .use = std::move(use),
          .generate = std::move(generate)};
}

}  // namespace dovek_chat::app::memory
