#pragma once

// The rows of `/status` that the chat fills itself while no session is open yet.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dovek-chat/app/memory/memory_view.h"
#include "velmora-program/update_run.h"

namespace dovek_env {
class Environment;
}

namespace dovek_chat::app::status::chat_status {

inline constexpr const char* kNotOpenYet = "not open yet";

// The branch, "detached@" and the short commit, or "not a git repo".
std::string git_branch_row(const std::filesystem::path& cwd, const dovek_env::Environment& env);

// The update setting and what the last check recorded, against this program's `version`.
std::string updater_row(bool auto_update_enabled, const std::optional<velmora_program::update_run::UpdateState>& state,
                        const std::string& version);

struct PreSessionInputs {
  std::string remote_control;  // the remote-control status line
  std::optional<std::filesystem::path> cwd;
  bool auto_update_enabled = true;
  std::optional<velmora_program::update_run::UpdateState> update_state;
  bool use_memories = false;
  bool generate_memories = false;
  // The memory store's status, or why it could not be read; none without a memory store.
  std::optional<std::expected<memory::StoreStatus, std::string>> memory_status;
  uint64_t memory_queued = 0;  // sessions waiting for the memory worker
};

// The 21 rows in the order they are shown; without a memory store its four detail rows read
// "disabled".
std::vector<std::string> pre_session_rows(const PreSessionInputs& in, const dovek_env::Environment& env);

// The rows Memory project, Memory pending, Memory last consolidation and Memory last error of a
// memory store.
std::array<std::string, 4> memory_rows(uint64_t queued, const std::expected<memory::StoreStatus, std::string>& status);

}  // namespace dovek_chat::app::status::chat_status
