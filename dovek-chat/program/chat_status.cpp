/*
 * Turns already collected state into the text rows of `/status`. `pre_session_rows` assembles the
 * fixed list and calls `git_branch_row` and `updater_row` for the two rows that need more than a
 * lookup. Of these only the branch row runs a program, git, and only when a working directory is
 * known.
 */
#include "dovek-chat/program/chat_status.h"

#include "dovek-chat/program/host_text.h"
#include "dovek-cli/base/cli.h"
#include "fs/path.h"

namespace velmora::cmd::chat_dispatcher {

// On a detached HEAD the first command succeeds with empty output, hence the test for emptiness
// before falling back to the short commit. When both give nothing, the directory is reported as
// not being a repository.
std::string git_branch_row(const std::filesystem::path& cwd, const dovek_env::Environment& env) {
  if (auto branch = git_output(cwd, {"branch", "--show-current"}, env); branch && !branch->empty()) return *branch;
  if (auto head = git_output(cwd, {"rev-parse", "--short", "HEAD"}, env); head && !head->empty())
    return "detached@" + *head;
  return "not a git repo";
}

// With version 0.1.116 and a check recorded by 0.1.100 with status "failed" at 5, the row reads
// "enabled (runtime=0.1.116; historical=failed, checked_by=0.1.100, checked_at=5)".
std::string updater_row(bool auto_update_enabled, const std::optional<updater::RecordedCheck>& state,
                        const std::string& version) {
  std::string row = auto_update_enabled ? "enabled" : "disabled by config";
  row += " (runtime=" + version + "; ";
  if (!state) return row + "last check=never)";
  // A result recorded by another version says nothing about the running one, so it is labelled
  // historical and names the version that made it.
  if (state->current_version == version) row += "last=" + state->last_status;
  else row += "historical=" + state->last_status + ", checked_by=" + state->current_version;
  if (state->latest_version) row += ", latest=" + *state->latest_version;
  row += ", checked_at=" + std::to_string(state->last_checked_at);
  return row + ")";
}

namespace {
constexpr const char* kNotTracked = "not tracked yet";
}  // namespace

std::vector<std::string> pre_session_rows(const PreSessionInputs& in, const dovek_env::Environment& env) {
  const std::string none = kNotOpenYet;
  std::string cwd = in.cwd ? dovek_fs::path::path_to_text(*in.cwd) : "?";
  std::string branch = in.cwd ? git_branch_row(*in.cwd, env) : "?";
  auto on_off = [](bool b) { return std::string(b ? "on" : "off"); };
  // Callers pick rows by index, so the order and the count of 21 are fixed. `memory_project` has
  // three states: empty gives "disabled" in the last four rows, while true and false give
  // "available" and "unavailable" in the first of them. The three rows after it test only whether
  // a value is present, so false still reads "not tracked yet".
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
          updater_row(in.auto_update_enabled, in.update_state, kVersion),
          on_off(in.use_memories),
          on_off(in.generate_memories),
          !in.memory_project   ? "disabled"
          : *in.memory_project ? "available"
                               : "unavailable",
          in.memory_project ? kNotTracked : "disabled",
          in.memory_project ? kNotTracked : "disabled",
          in.memory_project ? kNotTracked : "disabled"};
}

}  // namespace velmora::cmd::chat_dispatcher
