/*
 * Provides two in-memory fakes: one answers the store's read interface from fields a test sets,
 * the other implements the chat's memory service and logs the changes it is asked for. Neither
 * touches the disk; the paths they return are only values. A test sets errors or answers first,
 * runs the code under test, then compares the recorded lists.
 */
#pragma once

// The memory store as the chat program reaches it, for tests: its reads with answers a test sets,
// and its changes, recorded.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/app/memory/memory_actions.h"
#include "dovek-chat/app/memory/memory_view.h"
#include "velmora-program/error.h"

namespace dovek_chat::app::memory::testing_memory {

namespace ma = dovek_chat::app::memory::memory_actions;
using memory::MemoryScope;

// A store whose answers a test sets; it records the deletions it was asked to finish.
class FakeStore final : public memory::ScopeReader {
 public:
  // A text set in one of these makes the matching call fail with it; left empty, the call gives
  // its normal answer.
  std::optional<std::string> paths_error, raw_error, pending_error, finish_error, read_error;
  bool pending = false;
  bool finishes = false;
  std::string curated_text = "# Memory\n";
  // Mutable because the call that records into it is const in the interface.
  mutable std::vector<std::string> finished;

  // For the global scope this gives the folder /s/memories/global and the file
  // /s/memories/global/MEMORY.md; any other scope gets the folder of project k1.
  [[nodiscard]] std::expected<ScopePaths, velmora_program::CliError> scope_paths(MemoryScope scope) const override {
    if (paths_error) return std::unexpected(velmora_program::CliError(*paths_error));
    std::filesystem::path folder = scope == MemoryScope::Global ? "/s/memories/global" : "/s/memories/projects/k1";
    return ScopePaths{.folder = folder, .curated = folder / "MEMORY.md"};
  }
  [[nodiscard]] std::expected<std::vector<std::filesystem::path>, velmora_program::CliError> raw_memory_paths(
      MemoryScope) const override {
    if (raw_error) return std::unexpected(velmora_program::CliError(*raw_error));
    // Listed with b before a, so a test can tell whether a caller sorts the paths or keeps their
    // order.
    return std::vector<std::filesystem::path>{"raw/b.md", "raw/a.md"};
  }
  [[nodiscard]] std::expected<bool, velmora_program::CliError> has_pending_forget(MemoryScope) const override {
    if (pending_error) return std::unexpected(velmora_program::CliError(*pending_error));
    return pending;
  }
  // Builds the text whether or not a deletion is pending; the project scope is named by the same
  // key that project_key returns.
  velmora_program::CliError pending_forget_error(MemoryScope scope) const override {
    return velmora_program::CliError(std::string("memory deletion is pending for ") +
                                     (scope == MemoryScope::Global ? "global" : "k1"));
  }
  bool finishes_deletions() const override { return finishes; }
  [[nodiscard]] std::expected<void, velmora_program::CliError> finish_pending_forget(
      std::string_view label) const override {
    // Recorded before the error is considered, so a failed attempt shows up in the list too.
    finished.emplace_back(label);
    if (finish_error) return std::unexpected(velmora_program::CliError(*finish_error));
    return {};
  }
  std::string project_key() const override { return "k1"; }
  [[nodiscard]] std::expected<std::string, velmora_program::CliError> read_curated(MemoryScope) const override {
    if (read_error) return std::unexpected(velmora_program::CliError(*read_error));
    return curated_text;
  }
};

// The memory store, runtime and worker as the chat reaches them, recording every call.
class FakeMemory final : public ma::MemoryService {
 public:
  [[nodiscard]] std::expected<void, std::string> append_pinned(ma::Scope scope, const std::string& text) override {
    // A pin of "prefers tabs" in the project scope is logged as "pin project prefers tabs".
    calls.push_back(std::string("pin ") + (scope == ma::Scope::User ? "user " : "project ") + text);
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> delete_granted(const std::string& first,
                                                                const std::string& second) override {
    // The name "missing" is refused before anything is logged, so the log holds only the deletions
    // that were accepted.
    if (first == "missing") return std::unexpected(std::string("no memory entry was granted under that name"));
    calls.push_back("forget " + first + " " + second);
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> reset_scope(ma::Scope scope) override {
    calls.push_back(std::string("reset ") + (scope == ma::Scope::User ? "user" : "project"));
    return {};
  }
  void rearm_catch_up() override { calls.push_back("rearm"); }
  // A switch that is off is logged as a dash: use off and generation on gives "switches -
  // generate".
  void follow_switches(bool use, bool generate) override {
    calls.push_back(std::string("switches ") + (use ? "use" : "-") + " " + (generate ? "generate" : "-"));
  }
  // Returns the entries the test put in found, whatever the query; only the log shows what was
  // asked for.
  [[nodiscard]] std::expected<std::vector<ma::FoundEntry>, std::string> search(const std::string& query) override {
    calls.push_back("search " + query);
    return found;
  }
  // Not logged, so the status read that follows each action does not appear among the calls a test
  // compares.
  [[nodiscard]] std::expected<ma::ScopeSnapshot, std::string> snapshot(ma::Scope scope) override {
    return ma::ScopeSnapshot{scope == ma::Scope::User ? "2 pinned" : "1 learned"};
  }
  // A project is reported in every case, so a status built from this fake has both scopes filled.
  bool has_project() const override { return true; }
  [[nodiscard]] std::expected<memory::StoreStatus, std::string> store_status() override {
    return memory::StoreStatus{};
  }
  uint64_t queued_sessions() const override { return 0; }
  void set_foreground_model(const std::string&) override {}

  // Kept in call order without a lock, though some calls come from the pool: an action waits for
  // its pool job before it goes on, and a test should read the list only once the action has
  // ended.
  std::vector<std::string> calls;
  std::vector<ma::FoundEntry> found;
};

}  // namespace dovek_chat::app::memory::testing_memory
