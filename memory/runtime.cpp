/*
 * Holds the memory settings, a store opened on first use, and a table of grants that decides which
 * entries may be deleted. Searches and file reads record what they showed through the two record
 * methods; delete_granted accepts only a path and text found in that table, and drops the grant
 * once the deletion succeeds. `grants_mu_` guards the table, while `store_once_` guards the
 * store's construction.
 */
#include "memory/runtime.h"

#include <random>
#include <system_error>

#include "log/log.h"
#include "memory/identity.h"
#include "memory/search.h"

namespace dovek_memory::runtime {

namespace {

constexpr std::string_view kTarget = "dovek_memory::runtime";

size_t random_seed() {
  std::random_device source;
  // Two draws are joined because random_device yields an unsigned int; the shift relies on a
  // 64-bit size_t.
  return (static_cast<size_t>(source()) << 32) ^ source();
}

}  // namespace

size_t MemoryRuntime::GrantHash::operator()(const DeleteGrant& g) const {
  std::hash<std::string_view> h;
  size_t a = h(g.path) ^ seed;
  size_t b = h(g.exact_text);
  // Order matters: ("a", "b") and ("b", "a") are different grants.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

MemoryRuntime::MemoryRuntime(SharedFlags flags, bool explicit_writes, dovek_config::paths::Paths paths,
                             std::optional<std::filesystem::path> workspace, std::stop_token stop)
    : paths_(std::move(paths)),
      workspace_(std::move(workspace)),
      stop_(std::move(stop)),
      use_memories_(std::move(flags.use_memories)),
      generate_memories_(std::move(flags.generate_memories)),
      explicit_writes_(explicit_writes),
      grants_(0, GrantHash{random_seed()}) {}

std::shared_ptr<MemoryRuntime> MemoryRuntime::new_with_policy(MemoryPolicy policy, dovek_config::paths::Paths paths,
                                                              std::optional<std::filesystem::path> workspace,
                                                              std::stop_token stop) {
  // The flags are shared atomics so that runtimes made by for_workspace see the same values;
  // `explicit_writes` is passed on as a plain copy.
  SharedFlags flags{std::make_shared<std::atomic<bool>>(policy.use_memories),
                    std::make_shared<std::atomic<bool>>(policy.generate_memories)};
  return std::shared_ptr<MemoryRuntime>(new MemoryRuntime(std::move(flags), policy.explicit_writes, std::move(paths),
                                                          std::move(workspace), std::move(stop)));
}

std::shared_ptr<MemoryRuntime> MemoryRuntime::for_process(MemoryPolicy policy, const dovek_config::paths::Paths& paths,
                                                          std::stop_token stop) {
  std::error_code ec;
  // The error_code overload keeps an unreadable working directory from throwing; the workspace
  // then stays empty and store() falls back to global scope.
  auto cwd = std::filesystem::current_path(ec);
  std::optional<std::filesystem::path> workspace;
  if (!ec) workspace = std::move(cwd);
  return new_with_policy(policy, paths, std::move(workspace), std::move(stop));
}

std::shared_ptr<MemoryRuntime> MemoryRuntime::for_workspace(std::filesystem::path workspace) const {
  // The new runtime shares the flags but starts with an empty grant table and opens its own store,
  // so a grant recorded here does not count there.
  return std::shared_ptr<MemoryRuntime>(new MemoryRuntime(SharedFlags{use_memories_, generate_memories_},
                                                          explicit_writes_, paths_, std::move(workspace), stop_));
}

const store::MemoryStore& MemoryRuntime::store() const {
  // Concurrent first callers wait for one construction. The identity is resolved once, so a
  // failure here leaves this runtime with global scope for the rest of its life.
  std::call_once(store_once_, [this] {
    std::optional<identity::ProjectMemoryIdentity> project;
    if (!workspace_) {
      dovek_log::warn(kTarget, "working directory unavailable; memory will use global scope only");
    } else if (auto id = identity::ProjectMemoryIdentity::resolve(*workspace_, stop_)) {
      project = std::move(*id);
    } else {
      std::string error = id.error().message();
      dovek_log::warn(kTarget, "project memory identity unavailable; memory will use global scope only",
                      {{"error", error}});
    }
    store_.emplace(paths_, std::move(project), explicit_writes_);
  });
  return *store_;
}

// Must be called with `grants_mu_` held. A repeat with the same text changes nothing, so an
// `interrupted` mark survives. A different text under the same key empties the entry for good:
// after "a1" and then "a2" for one key, a further "a1" does not restore it.
void MemoryRuntime::insert_grant(GrantTable& grants, const DeleteGrant& key, std::string_view deletion_unit) {
  auto [it, inserted] = grants.try_emplace(key, GrantedText{std::string(deletion_unit), false});
  if (inserted) return;
  if (it->second && it->second->text == deletion_unit) return;
  it->second.reset();
}

void MemoryRuntime::record_search_grants(std::span<const search::MemorySearchResult> results) {
  std::string count = std::to_string(results.size());
  dovek_log::debug(kTarget, "memory search completed",
                   {{"operation", "memory_search"}, {"result_count", count}, {"result_category", "success"}});
  std::lock_guard lock(grants_mu_);
  for (const auto& r : results) {
    // Key and granted text are the same here; results without a deletion unit grant nothing.
    if (r.deletion_unit) insert_grant(grants_, DeleteGrant{r.path, *r.deletion_unit}, *r.deletion_unit);
  }
}

void MemoryRuntime::record_file_read_grants(const search::MemoryFileWindow& window) {
  std::string bytes = std::to_string(window.content.size());
  dovek_log::debug(kTarget, "memory read completed",
                   {{"operation", "memory_get"}, {"output_bytes", bytes}, {"result_category", "success"}});
  std::lock_guard lock(grants_mu_);
  // The key holds the line as displayed and the value its underlying text, so two lines that look
  // alike but differ make the key ambiguous.
  for (const auto& line : window.lines) insert_grant(grants_, DeleteGrant{window.path, line.display}, line.text);
}

std::expected<forget::ForgetCounts, MemoryError> MemoryRuntime::delete_granted(std::string_view path,
                                                                               std::string_view exact_text) {
  // The lock is held until the deletion ends, which keeps `it` valid and stops two callers from
  // spending one grant. Nothing called from here may take `grants_mu_` again.
  std::lock_guard lock(grants_mu_);
  auto it = grants_.find(DeleteGrant{std::string(path), std::string(exact_text)});
  if (it == grants_.end()) return std::unexpected(MemoryError::DeleteNotGranted{});
  if (!it->second) return std::unexpected(MemoryError::AmbiguousEntry{});
  if (!explicit_writes_) return std::unexpected(MemoryError::DeleteNotGranted{});
  const auto& s = store();
  auto relative = search::memory_relative_path(s.memories_dir(), path);
  if (!relative) return std::unexpected(relative.error());
  auto target = search::resolve_memory_file(s, *relative);
  if (!target) return std::unexpected(target.error());
  // The stored text is what gets deleted, not the caller's `exact_text`, which may be only its
  // displayed form. The resolved file supplies the scope.
  auto counts = forget::forget_in_scope(s, target->scope, it->second->text, it->second->interrupted);
  if (counts) {
    // A grant is good for one successful deletion; after any error it stays, so the caller can
    // retry.
    grants_.erase(it);
    return counts;
  }
  // The mark is passed to forget_in_scope on the next try, telling it that an earlier attempt
  // broke off.
  if (counts.error().is<MemoryError::ForgetInterrupted>()) it->second->interrupted = true;
  return counts;
}

// An empty outer optional means no grant is on record; an empty inner one means the key is
// ambiguous. The result is a copy, so it stays usable after the lock is released.
std::optional<std::optional<GrantedText>> MemoryRuntime::grant(const DeleteGrant& key) const {
  std::lock_guard lock(grants_mu_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dovek_memory::runtime
