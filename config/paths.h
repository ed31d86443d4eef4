#pragma once

// Every location under the state root (~/.velmora). Stores ask a Paths value for their file or
// directory rather than joining names of their own; Paths itself creates nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.h"
#include "env/environment.h"
#include "fs/io_error.h"

namespace dovek_config::paths {

// The pinned version of the Playwright MCP server package installed under the state root.
inline constexpr std::string_view kPlaywrightMcpVersion = "0.0.83";

class Paths {
 public:
  // The state root under the environment's home directory.
  [[nodiscard]] static std::expected<Paths, ConfigError> discover(const dovek_env::Environment& env);
  // An explicit state root: absolute, not "/" alone, no ".." component. Kept as given; it need
  // not exist.
  [[nodiscard]] static std::expected<Paths, ConfigError> from_root(std::filesystem::path root);
  // This value with prompt sources (custom commands) taken from `other`.
  Paths with_prompt_sources(const Paths& other) const&;
  Paths with_prompt_sources(const Paths& other) &&;

  const std::filesystem::path& root() const { return root_; }
  // What to tell when the state root, or a folder or file of its own, cannot be made or kept
  // owner-only: the root, the system's error and, for a refusal, what the root must be.
  std::string unusable_root(const dovek_fs::io::IoError& error) const;
  const std::filesystem::path& prompt_root() const { return prompt_root_; }

  std::filesystem::path config_file() const { return root_ / "config.toml"; }
  std::filesystem::path config_lock_file() const { return root_ / "config.lock"; }
  std::filesystem::path auth_file() const { return root_ / "auth.json"; }
  std::filesystem::path sessions_dir() const { return root_ / "sessions"; }
  std::filesystem::path memories_dir() const { return root_ / "memories"; }
  std::filesystem::path project_memories_dir() const { return root_ / "memories" / "projects"; }
  std::filesystem::path logs_dir() const { return root_ / "logs"; }
  std::filesystem::path mcp_log_dir() const { return root_ / "logs" / "mcp"; }
  std::filesystem::path update_dir() const { return root_ / "update"; }
  std::filesystem::path update_version_file() const { return update_dir() / "version.json"; }
  std::filesystem::path changelog_state_file() const { return update_dir() / "changelog.json"; }
  std::filesystem::path update_lock_file() const { return update_dir() / "update.lock"; }
  std::filesystem::path changelog_lock_file() const { return update_dir() / "changelog.lock"; }
  std::filesystem::path startup_tip_file() const { return root_ / "startup-tip.json"; }
  std::filesystem::path startup_tip_lock_file() const { return root_ / "startup-tip.lock"; }
  std::filesystem::path history_file() const { return root_ / "history.jsonl"; }
  std::filesystem::path agents_file() const { return root_ / "AGENTS.md"; }
  std::filesystem::path app_server_dir() const { return root_ / "app-server"; }
  std::filesystem::path themes_dir() const { return root_ / "themes"; }
  std::filesystem::path scratch_dir() const { return root_ / "scratch"; }
  std::filesystem::path image_operations_dir() const { return root_ / "image-operations"; }
  std::filesystem::path playwright_runtime_dir() const {
    return root_ / "playwright" / std::string(kPlaywrightMcpVersion);
  }
  std::filesystem::path playwright_mcp_entry() const {
    return playwright_runtime_dir() / "node_modules" / "@playwright" / "mcp" / "cli.js";
  }
  std::filesystem::path commands_dir() const { return prompt_root_ / "commands"; }

  // Not validated here: server names are checked when the servers are resolved.
  std::filesystem::path mcp_auth_file(std::string_view server_name) const;
  // Not validated here: the caller checks the id as "root_session_id" first.
  std::filesystem::path subagent_session_dir(std::string_view root_session_id) const;

  // These names come from transcripts, requests and other processes: each is checked as one
  // path component before it is joined.
  [[nodiscard]] std::expected<std::filesystem::path, ConfigError> root_agent_dir(
      std::string_view root_session_id) const;
  [[nodiscard]] std::expected<std::filesystem::path, ConfigError> memory_lock_file(std::string_view lock_name) const;
  [[nodiscard]] std::expected<std::filesystem::path, ConfigError> project_memory_dir(
      std::string_view project_memory_key) const;

  // cron/projects/{slug}-{sha256 of the canonical folder}.json; the folder must exist.
  [[nodiscard]] std::expected<std::filesystem::path, ConfigError> project_cron_jobs_file(
      const std::filesystem::path& cwd) const;

 private:
  explicit Paths(std::filesystem::path root) : root_(std::move(root)), prompt_root_(root_) {}

  std::filesystem::path root_;
  std::filesystem::path prompt_root_;
};

}  // namespace dovek_config::paths
