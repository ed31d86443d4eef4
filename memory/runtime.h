#pragma once

// The memory handle of one process, server session or subagent: its policy switches, the store
// of its working directory (made on first use) and the grants that allow deletion. An entry can
// be deleted through a runtime only after that same runtime has shown it through a search or a
// read. One runtime serves many threads; callers hold it through a shared pointer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/paths.h"
#include "memory/error.h"
#include "memory/forget.h"
#include "memory/store.h"

namespace dovek_memory::search {
struct MemorySearchResult;
struct MemoryFileWindow;
}  // namespace dovek_memory::search

namespace dovek_memory::runtime {

struct MemoryPolicy {
  bool use_memories = false;       // recall and the memory read tools may use memory
  bool generate_memories = false;  // the memory worker may extract and consolidate
  bool explicit_writes = false;    // deletions allowed, reads may finish an interrupted one
};

// What a caller may name to delete: the path and the text exactly as shown.
struct DeleteGrant {
  std::string path;
  std::string exact_text;
  friend bool operator==(const DeleteGrant&, const DeleteGrant&) = default;
};

// The deletion unit a grant stands for.
struct GrantedText {
  std::string text;
  bool interrupted = false;  // a deletion through it left a pending deletion behind
};

class MemoryRuntime {
 public:
  // `stop`: a request ends the git run that names the workspace's project when the store is made,
  // for a caller that gave up (an interrupted command).
  [[nodiscard]] static std::shared_ptr<MemoryRuntime> new_with_policy(MemoryPolicy policy,
                                                                      dovek_config::paths::Paths paths,
                                                                      std::optional<std::filesystem::path> workspace,
                                                                      std::stop_token stop = {});
  // The runtime of this process's working directory; none when it cannot be told.
  [[nodiscard]] static std::shared_ptr<MemoryRuntime> for_process(MemoryPolicy policy,
                                                                  const dovek_config::paths::Paths& paths,
                                                                  std::stop_token stop = {});
  // A runtime of another working directory sharing this one's two switches (a change reaches
  // both), with a store and grants of its own.
  [[nodiscard]] std::shared_ptr<MemoryRuntime> for_workspace(std::filesystem::path workspace) const;

  MemoryRuntime(const MemoryRuntime&) = delete;
  MemoryRuntime& operator=(const MemoryRuntime&) = delete;

  bool use_memories() const { return use_memories_->load(); }
  void set_use_memories(bool on) { use_memories_->store(on); }
  bool generate_memories() const { return generate_memories_->load(); }
  void set_generate_memories(bool on) { generate_memories_->store(on); }
  bool explicit_writes() const { return explicit_writes_; }
  const dovek_config::paths::Paths& paths() const { return paths_; }
  const std::optional<std::filesystem::path>& workspace() const { return workspace_; }

  // Made on the first call and never again: a working directory that later becomes a repository
  // keeps the store it started with.
  const store::MemoryStore& store() const;

  // What a search showed: a grant for every result that carries a deletion unit.
  void record_search_grants(std::span<const search::MemorySearchResult> results);
  // What a read showed: a grant for every line of the window, standing for the line itself.
  void record_file_read_grants(const search::MemoryFileWindow& window);
  // Deletes the entry a grant of this runtime names: its deletion unit is forgotten in the whole
  // scope of the file `path` names. Deletions through one runtime run one at a time. A successful
  // one consumes the grant; an interrupted one marks it, so that the next call through it
  // completes the pending deletion.
  [[nodiscard]] std::expected<forget::ForgetCounts, MemoryError> delete_granted(std::string_view path,
                                                                                std::string_view exact_text);

  // The grant of a key, none when there is none; an ambiguous one holds no text.
  std::optional<std::optional<GrantedText>> grant(const DeleteGrant& key) const;

 private:
  struct SharedFlags {
    std::shared_ptr<std::atomic<bool>> use_memories;
    std::shared_ptr<std::atomic<bool>> generate_memories;
  };
  struct GrantHash {
    size_t seed;
    size_t operator()(const DeleteGrant& g) const;
  };
  using GrantTable = std::unordered_map<DeleteGrant, std::optional<GrantedText>, GrantHash>;

  MemoryRuntime(SharedFlags flags, bool explicit_writes, dovek_config::paths::Paths paths,
                std::optional<std::filesystem::path> workspace, std::stop_token stop);
  // The same key shown for two different units becomes ambiguous for good.
  static void insert_grant(GrantTable& grants, const DeleteGrant& key, std::string_view deletion_unit);

  dovek_config::paths::Paths paths_;
  std::optional<std::filesystem::path> workspace_;
  std::stop_token stop_;
  std::shared_ptr<std::atomic<bool>> use_memories_;
  std::shared_ptr<std::atomic<bool>> generate_memories_;
  bool explicit_writes_;
  mutable std::once_flag store_once_;
  mutable std::optional<store::MemoryStore> store_;
  // Held for the whole of a deletion, so deletions through one runtime run one at a time.
  mutable std::mutex grants_mu_;
  GrantTable grants_;
};

}  // namespace dovek_memory::runtime
