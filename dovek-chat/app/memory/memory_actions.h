#pragma once

// The chat's changes to long-term memory: pin, forget, the two switches and a scope reset, each
// answered with the fresh memory status.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/memory/memory_view.h"

namespace dovek_chat::app::memory::memory_actions {

enum class Scope : uint8_t { User, Project };

struct Pin {
  std::string text;
  Scope scope = Scope::User;
};
// The two texts that name an entry a search or read granted earlier.
struct Forget {
  std::string first;
  std::string second;
};
struct UseMemories {
  bool on = false;
};
struct GenerateMemories {
  bool on = false;
};
struct ResetScope {
  Scope scope = Scope::User;
};
using MemoryAction = std::variant<Pin, Forget, UseMemories, GenerateMemories, ResetScope>;

// What a scope's status shows, as the memory store describes it.
struct ScopeSnapshot {
  std::string text;
  friend bool operator==(const ScopeSnapshot&, const ScopeSnapshot&) = default;
};

// An entry a search found, which forgetting it would remove.
struct FoundEntry {
  std::string path;  // memory-relative
  uint64_t line = 0;
  std::string preview;  // the line that matched
  std::string entry;    // the whole entry, as a forget names it
  friend bool operator==(const FoundEntry&, const FoundEntry&) = default;
};

struct MemoryStatus {
  ScopeSnapshot user;
  std::optional<ScopeSnapshot> project;  // when the chat has a project
  bool used = false;
  bool generated = false;
  bool enabled = false;
};

// What the chat's memory actions need of the memory store, its runtime and its worker; errors
// are the memory's own texts.
class MemoryService {
 public:
  virtual ~MemoryService() = default;
  [[nodiscard]] virtual std::expected<void, std::string> append_pinned(Scope scope, const std::string& text) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> delete_granted(const std::string& first,
                                                                        const std::string& second) = 0;
  // Blocking file work: the caller runs it on the blocking pool.
  [[nodiscard]] virtual std::expected<void, std::string> reset_scope(Scope scope) = 0;
  virtual void rearm_catch_up() = 0;
  // The chat's use and generation switches changed: the memory follows them.
  virtual void follow_switches(bool use, bool generate) = 0;
  // The entries of both scopes that match `query`, each granted for a later forget.
  [[nodiscard]] virtual std::expected<std::vector<FoundEntry>, std::string> search(const std::string& query) = 0;
  [[nodiscard]] virtual std::expected<ScopeSnapshot, std::string> snapshot(Scope scope) = 0;
  virtual bool has_project() const = 0;
  // The store's status as `/status` shows it. Blocking file work.
  [[nodiscard]] virtual std::expected<memory::StoreStatus, std::string> store_status() = 0;
  // The sessions waiting for the memory worker.
  virtual uint64_t queued_sessions() const = 0;
  // The model the user now works with, whose memory model the worker's catch-up uses.
  virtual void set_foreground_model(const std::string& model) = 0;
};

// The chat's memory: no service with --no-memory.
struct MemoryState {
  std::shared_ptr<MemoryService> service;
  bool enabled = false;
  // Shared with the rest of the chat.
  std::shared_ptr<std::atomic<bool>> use;
  std::shared_ptr<std::atomic<bool>> generate;
};

inline constexpr std::string_view kPlanMode = "(plan mode: memory mutations are disabled)";
using memory_view::kDisabled;
using memory_view::kNotEnabled;

// The status the dialog shows.
[[nodiscard]] std::expected<MemoryStatus, std::string> memory_status(const MemoryState& state);

// Runs one action; the fresh status, or the error shown to the user.
[[nodiscard]] dovek_async::Async<std::expected<MemoryStatus, std::string>> memory_action(
    MemoryAction action, bool plan_mode, MemoryState state, dovek_config::paths::Paths paths,
    dovek_async::Executor pool);

}  // namespace dovek_chat::app::memory::memory_actions
