/*
 * Turns what is known before a session opens into the text rows of the status display.
 * `pre_session_rows` assembles them in a fixed order, taking the branch, updater and memory texts
 * from the other functions and a placeholder for whatever needs a session. An absent or unreadable
 * input becomes wording in its row, not an error for the caller.
 */
#include "dovek-chat/app/status/chat_status.h"

#include "dovek-chat/app/host_text.h"
#include "fs/path.h"
#include "velmora-program/cli.h"

namespace dovek_chat::app::status::chat_status {

std::string git_branch_row(const std::filesystem::path& cwd, const dovek_env::Environment& env) {
  // Git prints an empty name when HEAD is detached, so an empty answer falls through to the short
  // commit, as in "detached@1a2b3c4". A new repository without commits still has a branch name and
  // stops here.
  if (auto branch = host_text::git_output(cwd, {"branch", "--show-current"}, env); branch && !branch->empty())
    return *branch;
  if (auto head = host_text::git_output(cwd, {"rev-parse", "--short", "HEAD"}, env); head && !head->empty())
    return "detached@" + *head;
  return "not a git repo";
}

std::string updater_row(bool auto_update_enabled, const std::optional<velmora_program::update_run::UpdateState>& state,
                        const std::string& version) {
  std::string row = auto_update_enabled ? "enabled" : "disabled by config";
  row += " (runtime=" + version + "; ";
  if (!state) return row + "last check=never)";
  const std::string status(velmora_program::update_run::status_name(*state));
  // A check recorded by another version says nothing about the running one, so it is marked as
  // such: 0.1.116 reading a record of 0.1.100 shows "historical=failed, checked_by=0.1.100".
  if (state->current_version == version) row += "last=" + status;
  else row += "historical=" + status + ", checked_by=" + state->current_version;
  if (state->latest_version) row += ", latest=" + *state->latest_version;
  if (state->last_checked_at) row += ", checked_at=" + std::to_string(*state->last_checked_at);
  return row + ")";
}

std::array<std::string, 4> memory_rows(uint64_t queued, const std::expected<memory::StoreStatus, std::string>& status) {
  const std::string waiting = std::to_string(queued) + " queued, ";
  // The error text itself is not shown. The queued count is still given because it does not come
  // from the store's status.
  if (!status) return {"unavailable", waiting + "candidates unavailable", "unavailable", "status unavailable (memory)"};
  std::array<std::string, 4> rows;
  rows[0] = status->has_project ? "available" : "unavailable";
  rows[1] = waiting + (status->pending_lower_bound ? "at least " : "") + std::to_string(status->pending_candidates) +
            " candidates";
  // The known flag is tested before the value, so a time that is present but not known still reads
  // "unknown". "not yet" means known and absent.
  if (!status->consolidation_known) rows[2] = "unknown";
  else if (status->last_consolidated_at) rows[2] = memory::format_timestamp(*status->last_consolidated_at);
  else rows[2] = "not yet";
  if (!status->failure_known) rows[3] = "unknown";
  else if (status->active_failure) rows[3] = memory::active_job_line(*status->active_failure) + "; run velmora doctor";
  else rows[3] = "none";
  return rows;
}

std::vector<std::string> pre_session_rows(const PreSessionInputs& in, const dovek_env::Environment& env) {
  const std::string none = kNotOpenYet;
  std::string cwd = in.cwd ? dovek_fs::path::path_to_text(*in.cwd) : "?";
  std::string branch = in.cwd ? git_branch_row(*in.cwd, env) : "?";
  auto on_off = [](bool b) { return std::string(b ? "on" : "off"); };
  // Two levels of absence: no store at all keeps "disabled", while a store that could not be read
  // gives the "unavailable" rows.
  std::array<std::string, 4> memory_detail{"disabled", "disabled", "disabled", "disabled"};
  if (in.memory_status) memory_detail = memory_rows(in.memory_queued, *in.memory_status);
  // The rows carry no labels, so position alone identifies them; adding or moving one shifts the
  // meaning of those after it.
  return {none,  // model
          none,  // session
          none,  // title
          none,  // connection
          in.remote_control,
          cwd,
          branch,
          none,  // plan mode
          none,  // reasoning effort
          none,  // requested speed
          none,  // last effective speed
          none,  // last prompt tokens
          none,  // registered tools
          none,  // background shells
          updater_row(in.auto_update_enabled, in.update_state, velmora_program::kVersion),
          on_off(in.use_memories),
          on_off(in.generate_memories),
          std::move(memory_detail[0]),
          std::move(memory_detail[1]),
          std::move(memory_detail[2]),
          std::move(memory_detail[3])};
}

}  // namespace dovek_chat::app::status::chat_status
