#pragma once

// The rows of `/status` that the chat fills itself while no session is open yet.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dovek-cli/base/update_run.h"

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::chat_dispatcher {

inline constexpr const char* kNotOpenYet = "not open yet";

// The branch, "detached@" and the short commit, or "not a git repo".
std::string git_branch_row(const std::filesystem::path& cwd, const dovek_env::Environment& env);

// The update setting and what the last check recorded, against this program's `version`.
std::string updater_row(bool auto_update_enabled, const std::optional<updater::RecordedCheck>& state,
                        const std::string& version);

struct PreSessionInputs {
  std::string remote_control;  // the remote-control status line
  std::optional<std::filesystem::path> cwd;
  bool auto_update_enabled = true;
  std::optional<updater::RecordedCheck> update_state;
  bool use_memories = false;
  bool generate_memories = false;
  // Whether the memory store has a project scope; none without a memory store.
  std::optional<bool> memory_project;
};

// The 21 rows in the order they are shown; without a memory store its four detail rows read
// "disabled". With one, the project row says whether its scope is available; pending candidates,
// consolidations and failures are not tracked yet.
std::vector<std::string> pre_session_rows(const PreSessionInputs& in, const dovek_env::Environment& env);

}  // namespace velmora::cmd::chat_dispatcher
