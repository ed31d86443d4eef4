/*
 * Adapts one shared memory runtime to two interfaces: a service that the chat's memory actions
 * call to change and search memories, and a read-only view of a scope's files that can also finish
 * a pending forget. Both classes hold the runtime by shared pointer, translate the caller's scope
 * enum to the store's, and turn store errors into the caller's error type, plain text for the
 * service and CliError for the reader. Neither class checks the runtime for null, so the factories
 * at the end need a real one; chat_memory_state handles the null case itself, before it builds a
 * service.
 */
#include "dovek-chat/program/memory_store.h"

#include <string>
#include <utility>

#include "dovek-runtime/memory_worker.h"
#include "memory/curated.h"
#include "memory/forget.h"
#include "memory/runtime.h"
#include "memory/search.h"
#include "memory/store.h"
#include "memory/store/curated.h"
#include "memory/store/raw_files.h"
#include "memory/store/reset.h"

namespace velmora::cmd::memory {

namespace {

namespace ma = chat_dispatcher::memory_actions;
using dovek_memory::MemoryError;

// Any value other than Project maps to Global, here and in the overload below, so a new enumerator
// in either enum would silently act on the global scope until it is handled here.
dovek_memory::MemoryScope store_scope(ma::Scope scope) {
  return scope == ma::Scope::Project ? dovek_memory::MemoryScope::Project : dovek_memory::MemoryScope::Global;
}
dovek_memory::MemoryScope store_scope(MemoryScope scope) {
  return scope == MemoryScope::Project ? dovek_memory::MemoryScope::Project : dovek_memory::MemoryScope::Global;
}

CliError cli_error(const MemoryError& e) { return CliError(e.message()); }

// Keeps only the message of the error: callers of the service cannot tell one kind of MemoryError
// from another.
[[nodiscard]] std::expected<void, std::string> texted(std::expected<void, MemoryError> r) {
  if (!r) return std::unexpected(r.error().message());
  return {};
}

// Only exactly 1 takes the singular: 1 gives "1 raw note", 0 gives "0 raw notes".
std::string count_of(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

class StoreService final : public ma::MemoryService {
 public:
  StoreService(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
               std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker)
      : runtime_(std::move(runtime)), worker_(std::move(worker)) {}

  std::expected<void, std::string> append_pinned(ma::Scope scope, const std::string& text) override {
    return texted(dovek_memory::store::curated::append_pinned(runtime_->store(), store_scope(scope), text));
  }
  // Goes through the runtime, not straight to the store as pinning and resetting do, because the
  // runtime is where search() records its grants.
  std::expected<void, std::string> delete_granted(const std::string& path, const std::string& text) override {
    auto deleted = runtime_->delete_granted(path, text);
    if (!deleted) return std::unexpected(deleted.error().message());
    return {};
  }
  std::expected<void, std::string> reset_scope(ma::Scope scope) override {
    return texted(dovek_memory::store::reset::reset_scope(runtime_->store(), store_scope(scope)));
  }
  // The worker may be null, and then this does nothing.
  void rearm_catch_up() override {
    if (worker_) worker_->rearm_catch_up();
  }
  void follow_switches(bool use, bool generate) override {
    runtime_->set_use_memories(use);
    runtime_->set_generate_memories(generate);
  }
  // Searches with no scope filter argument set (nullopt) and at most kMaxResults as the limit. A
  // search that finds nothing forgettable returns an empty list, not an error.
  std::expected<std::vector<ma::FoundEntry>, std::string> search(const std::string& query) override {
    auto results =
        dovek_memory::search::search(runtime_->store(), query, std::nullopt, dovek_memory::search::kMaxResults);
    if (!results) return std::unexpected(results.error().message());
    // Must run before the loop below, which moves path and text out of the results; recorded
    // afterwards, the grants would be made from emptied strings. It also covers results the loop
    // leaves out.
    runtime_->record_search_grants(*results);
    std::vector<ma::FoundEntry> found;
    // Only what a forget can name: a line outside any entry cannot be forgotten.
    for (auto& r : *results)
      if (r.deletion_unit)
        found.push_back(
            {.path = std::move(r.path), .line = r.start_line, .preview = std::move(r.text), .entry = *r.deletion_unit});
    return found;
  }
  // What the store can tell of a scope before its status records exist: its curated file's
  // parts and the number of its raw notes.
  std::expected<ma::ScopeSnapshot, std::string> snapshot(ma::Scope scope) override {
    const auto& store = runtime_->store();
    auto curated = dovek_memory::store::curated::read_curated(store, store_scope(scope));
    if (!curated) return std::unexpected(curated.error().message());
    auto raw = dovek_memory::store::raw_files::raw_memory_paths(store, store_scope(scope));
    if (!raw) return std::unexpected(raw.error().message());
    std::string text;
    // Two layers: the expected, checked above, says whether the read worked, and the optional
    // inside says whether there is a curated file. A missing file is a normal state, so it becomes
    // text and not an error.
    if (!*curated) {
      text = "no MEMORY.md";
    } else {
      // A pinned body of nothing but blanks and line breaks counts as having no pinned entries.
      const bool pinned = (*curated)->pinned_body().find_first_not_of(" \t\r\n") != std::string_view::npos;
      text = std::string(pinned ? "pinned entries" : "no pinned entries") + ", " +
             count_of((*curated)->learned_topics().size(), "learned topic", "learned topics");
    }
    // Added in both cases, since raw notes can exist without a curated file. Pinned text, two
    // topics and one note give "pinned entries, 2 learned topics, 1 raw note"; no file and no
    // notes give "no MEMORY.md, 0 raw notes".
    text += ", " + count_of(raw->size(), "raw note", "raw notes");
    return ma::ScopeSnapshot{std::move(text)};
  }
  bool has_project() const override { return runtime_->store().project().has_value(); }

 private:
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_;
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker_;
};

class StoreReader final : public ScopeReader {
 public:
  explicit StoreReader(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime) : runtime_(std::move(runtime)) {}

  std::expected<ScopePaths, CliError> scope_paths(MemoryScope scope) const override {
    auto paths = store().scope_paths(store_scope(scope));
    if (!paths) return std::unexpected(cli_error(paths.error()));
    return ScopePaths{.folder = paths->dir, .curated = paths->memory_file};
  }
  std::expected<std::vector<std::filesystem::path>, CliError> raw_memory_paths(MemoryScope scope) const override {
    auto folder = store().scope_paths(store_scope(scope));
    if (!folder) return std::unexpected(cli_error(folder.error()));
    auto listed = dovek_memory::store::raw_files::raw_memory_paths(store(), store_scope(scope));
    if (!listed) return std::unexpected(cli_error(listed.error()));
    // The store names them from the memories folder; the view wants them from the scope's.
    std::vector<std::filesystem::path> out;
    // With a scope folder of memories/global, a listed "global/raw/a.md" is joined to
    // memories/global/raw/a.md and comes out as "raw/a.md". lexically_relative compares the paths
    // as text and never touches the disk, so both must be written in the same form: an absolute
    // path against a relative one gives an empty path.
    for (const auto& relative : *listed)
      out.push_back((store().memories_dir() / relative).lexically_relative(folder->dir));
    return out;
  }
  // Callers must test the value inside the result: the expected itself is true whenever the check
  // succeeded, even if nothing is pending.
  std::expected<bool, CliError> has_pending_forget(MemoryScope scope) const override {
    auto pending = dovek_memory::forget::has_pending_forget(store(), store_scope(scope));
    if (!pending) return std::unexpected(cli_error(pending.error()));
    return *pending;
  }
  // Only builds the error and does not look at the store; has_pending_forget() is what tells
  // whether it applies.
  CliError pending_forget_error(MemoryScope scope) const override {
    return cli_error(MemoryError(MemoryError::PendingForget{store_scope(scope)}));
  }
  bool finishes_deletions() const override { return store().explicit_writes(); }
  // Takes a label instead of the enum: exactly "global" selects the global scope, and any other
  // text selects the project scope.
  std::expected<void, CliError> finish_pending_forget(std::string_view label) const override {
    const auto scope = label == "global" ? dovek_memory::MemoryScope::Global : dovek_memory::MemoryScope::Project;
    auto done = dovek_memory::forget::finish_pending_forget(store(), scope);
    if (!done) return std::unexpected(cli_error(done.error()));
    return {};
  }
  // Empty when the store has no project.
  std::string project_key() const override {
    const auto& project = store().project();
    return project ? project->key : std::string();
  }
  // A missing curated file reads as an empty string, so the caller cannot tell it from an empty
  // file; only a failed read is an error.
  std::expected<std::string, CliError> read_curated(MemoryScope scope) const override {
    auto text = store().read_curated_text(store_scope(scope));
    if (!text) return std::unexpected(cli_error(text.error()));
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

// A null runtime means memory is off: the service and both switches are null too, so callers must
// check enabled before they dereference any of them.
ma::MemoryState chat_memory_state(std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
                                  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker) {
  if (!runtime) return {.service = nullptr, .enabled = false, .use = {}, .generate = {}};
  // Both switches are read here, before the runtime is moved into the service below. They are
  // copies of the starting values: storing to them later does not change the runtime, which takes
  // new values through follow_switches().
  auto use = std::make_shared<std::atomic<bool>>(runtime->use_memories());
  auto generate = std::make_shared<std::atomic<bool>>(runtime->generate_memories());
  return {.service = store_service(std::move(runtime), std::move(worker)),
          .enabled = true,
          .use = std::move(use),
          .generate = std::move(generate)};
}

}  // namespace velmora::cmd::memory
