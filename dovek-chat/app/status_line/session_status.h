#pragma once

// What the footer and the status line tell about the session: the workspace and the project's
// instruction files, the session's settings as the daemon last reported them and the mode shown,
// the counters the session's model events add up, the agents' state, and the status line's host.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "dovek-chat/app/status_line/status_line_host.h"
#include "dovek-tui/agent_status.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/status_line/item.h"

namespace dovek_project_instructions {
struct ProjectInstructionsContext;
}
namespace dovek_protocol::v1 {
struct TurnEvent;
}

namespace dovek_chat::app::status_line {

class SessionStatus {
 public:
  // What the status line counts from the session's model events; the sums saturate.
  struct Counters {
    std::optional<uint64_t> context_tokens;
    std::optional<uint64_t> estimated_context_tokens;
    std::optional<uint64_t> session_cost;  // micro-dollars
    std::optional<uint64_t> auto_compact_threshold;
    uint64_t input_tokens = 0, cached_input_tokens = 0, output_tokens = 0;
    std::optional<dovek_tui::status_line::PlanProgress> plan_progress;
    void count(const dovek_protocol::v1::TurnEvent& event);
  };

  SessionStatus(std::filesystem::path workspace_root, bool plan_mode)
      : workspace_root_(std::move(workspace_root)), plan_mode_(plan_mode) {}

  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  // The instruction files and workspace last reported for the project.
  const std::shared_ptr<const dovek_project_instructions::ProjectInstructionsContext>& project() const {
    return project_;
  }
  void set_project(std::shared_ptr<const dovek_project_instructions::ProjectInstructionsContext> project) {
    project_ = std::move(project);
  }

  // The session's settings as the daemon last reported them.
  const std::optional<dovek_tui::display::settings::SessionSettings>& settings() const { return settings_; }
  void set_settings(dovek_tui::display::settings::SessionSettings settings) { settings_ = std::move(settings); }
  // The mode the footer shows.
  bool plan_mode() const { return plan_mode_; }
  void set_plan_mode(bool on) { plan_mode_ = on; }

  const Counters& counters() const { return counters_; }
  void count(const dovek_protocol::v1::TurnEvent& event) { counters_.count(event); }
  // A new conversation counts from nothing.
  void reset_counters() { counters_ = {}; }

  dovek_tui::agent_status::AgentStatus& agents() { return agents_; }
  const dovek_tui::agent_status::AgentStatus& agents() const { return agents_; }

  // None until the first frame made it.
  const std::shared_ptr<status_line::status_line_host::StatusLineHost>& status_line() const { return status_line_; }
  // The record the status line's fields are drawn from: the session's settings and counters, the
  // workspace, and what the status line's host looked up.
  dovek_tui::status_line::StatusLineState line_state() const;
  void set_status_line(std::shared_ptr<status_line::status_line_host::StatusLineHost> host) {
    status_line_ = std::move(host);
  }
  // The status line's git fields looked up again (at once with `force`, else when due).
  void refresh_git(bool force) {
    if (status_line_) status_line_->refresh_status_git(force);
  }
  // The status line's project name from the project last reported (again when a turn ends);
  // `state_root` holds the global instructions, beside the input history.
  void update_status_project(const std::filesystem::path& state_root) const;
  // A configuration saved from the picker, in force at once.
  void status_line_saved(dovek_config::status_line::StatusLineConfig config) {
    if (!status_line_) return;
    status_line_->set_picker_rows(std::nullopt);
    status_line_->set_config(std::move(config));
  }

  // A Fast mode change sent and not answered yet; its task reports the answer.
  const std::shared_ptr<std::atomic<bool>>& fast_pending() const { return fast_pending_; }

 private:
  std::filesystem::path workspace_root_;
  std::shared_ptr<const dovek_project_instructions::ProjectInstructionsContext> project_;
  std::optional<dovek_tui::display::settings::SessionSettings> settings_;
  bool plan_mode_ = false;
  Counters counters_;
  dovek_tui::agent_status::AgentStatus agents_;
  std::shared_ptr<status_line::status_line_host::StatusLineHost> status_line_;
  std::shared_ptr<std::atomic<bool>> fast_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dovek_chat::app::status_line
