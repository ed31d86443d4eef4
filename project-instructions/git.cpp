#include <map>

#include "process/git.h"
#include "project-instructions/context.h"
#include "text/ascii.h"

namespace dovek_project_instructions {

namespace {

// A git answer here is one path; anything longer is not one.
constexpr uint64_t kMaxOutput = 1 << 20;

}  // namespace

namespace {

dovek_process::git::Command command(const GitRunner& git, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd) {
  return {
      .program = git.program,
      .args = args,
      .env = dovek_process::git::without_optional_locks(dovek_env::Environment(git.env, std::nullopt)),
      .cwd = cwd,
      .search = dovek_process::Search::ProcessPath,
      .output_limit = kMaxOutput,
      .diagnostics_kept = 0,
      .own_process_group = false,
      .time_limit = git.time_limit,
      .stop = git.stop,
  };
}

}  // namespace

std::optional<std::string> GitRunner::run(const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd) const {
  // A NUL byte would cut the directory short and run git somewhere else.
  if (cwd.native().find('\0') != std::string::npos) return std::nullopt;
  auto ran = dovek_process::git::run_blocking(command(*this, args, cwd));
  if (!ran || !ran->status.success()) return std::nullopt;
  return std::move(ran->out);
}

std::optional<std::string> GitRunner::top(const std::filesystem::path& cwd) const {
  if (cwd.native().find('\0') != std::string::npos) return std::nullopt;
  // Asked as a plain run: the answer loses one line end, a line feed with the carriage return
  // before it, where the shared question keeps such a carriage return.
  auto answer = run({"rev-parse", "--show-toplevel"}, cwd);
  if (!answer) return std::nullopt;
  return std::string(dovek_text::strip_line_end(*answer));
}

}  // namespace dovek_project_instructions
