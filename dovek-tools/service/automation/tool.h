#pragma once

// automation_update: prompts that run later in the session's folder, once or on a five-field cron
// schedule, kept for the session (in memory) or durably in the project's cron jobs file. Every
// mode answers one JSON object in the pretty form, or one sentence.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "cron/store.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/service/automation/args.h"
#include "dovek-tools/service/text_errors.h"
#include "formats/json_value.h"
#include "formats/time.h"

namespace dovek_tools::automation {

using dovek_cron::store::CronJob;
using dovek_formats::Timestamp;

enum class JobScope : uint8_t { Project, Session };

struct AutomationUpdateTool {
  // The project cron jobs file of `cwd`.
  std::filesystem::path store_path;
  // Stamped on new jobs; a project job of another folder is not this tool's to change.
  std::filesystem::path cwd;
  std::shared_ptr<dovek_cron::store::SessionCronStore> session_store;
  // Session-only automations are refused without an active terminal interface.
  bool has_tui_session = false;
  // Where next fire times are computed.
  registry::LocalOffset local_offset;

  static dovek_formats::json::Value parameters_schema();

  // Each mode takes the present instant once; the overloads with `now` are the same modes at a
  // given instant.
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> create(const AutomationUpdateArgs& args) const;
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> list(const AutomationUpdateArgs& args) const;
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> set_enabled(const AutomationUpdateArgs& args,
                                                                              bool enabled) const;
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> remove(const AutomationUpdateArgs& args) const;

  [[nodiscard]] std::expected<std::string, AutomationUpdateError> create(const AutomationUpdateArgs& args,
                                                                         const Timestamp& now) const;
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> list(const AutomationUpdateArgs& args,
                                                                       const Timestamp& now) const;
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> set_enabled(const AutomationUpdateArgs& args,
                                                                              bool enabled, const Timestamp& now) const;
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> remove(const AutomationUpdateArgs& args,
                                                                         const Timestamp& now) const;

  // The call body: the mode's operation.
  [[nodiscard]] std::expected<std::string, AutomationUpdateError> run(const AutomationUpdateArgs& args) const;
};

// A job as every mode reports it: thirteen keys, next_run_at computed after `now` in `offset`.
[[nodiscard]] std::expected<dovek_formats::json::Value, AutomationUpdateError> job_json(const CronJob& job,
                                                                                        JobScope scope,
                                                                                        const Timestamp& now,
                                                                                        int32_t offset);
// Two-space indentation, every key on its own line.
std::string pretty_output(const dovek_formats::json::Value& value);

// The tool of one call over the context's session store, project file, folder and offset; its
// store work runs on the context's blocking pool.
std::shared_ptr<const mirel_core::tool::ToolDyn> tool(const registry::ToolContext& ctx,
                                                      mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::automation
