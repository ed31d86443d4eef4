#include <map>

#include "fs/file.h"
#include "process/child.h"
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
  std::map<std::string, std::string, std::less<>> vars = env;
  vars["GIT_OPTIONAL_LOCKS"] = "0";
  dovek_process::Spec spec;
  spec.program = program;
  spec.args = args;
  spec.env = dovek_env::Environment(std::move(vars), std::nullopt);
  spec.cwd = cwd;
  spec.err = dovek_process::Stream::Null;
  spec.search = dovek_process::Search::ProcessPath;
  auto child = dovek_process::spawn(spec);
  if (!child) return std::nullopt;
  auto out = dovek_fs::file::read_at_most((*child)->out, kMaxOutput);
  // A git still writing past the bound gets a broken pipe instead of blocking the wait.
  (*child)->out = dovek_fs::file::Fd();
  int status = (*child)->wait();
  if (!out || status == -1 || !dovek_process::ExitStatus{status}.success()) return std::nullopt;
  return std::move(*out);
}

}  // namespace dovek_project_instructions
