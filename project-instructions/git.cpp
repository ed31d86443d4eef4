#include <map>

#include "process/git.h"
#include "project-instructions/context.h"

namespace dovek_project_instructions {

namespace {

// A git answer here is one path; anything longer is not one.
constexpr uint64_t kMaxOutput = 1 << 20;

}  // namespace

std::optional<std::string> GitRunner::run(const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd) const {
  // A NUL byte would cut the directory short and run git somewhere else.
  if (cwd.native().find('\0') != std::string::npos) return std::nullopt;
  auto ran = dovek_process::git::run_blocking({
      .program = program,
      .args = args,
      .env = dovek_process::git::without_optional_locks(dovek_env::Environment(env, std::nullopt)),
      .cwd = cwd,
      .search = dovek_process::Search::ProcessPath,
      .output_limit = kMaxOutput,
      .diagnostics_kept = 0,
      .own_process_group = false,
  });
  if (!ran || !ran->status.success()) return std::nullopt;
  return std::move(ran->out);
}

}  // namespace dovek_project_instructions
