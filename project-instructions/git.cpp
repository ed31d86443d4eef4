#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fs/file.h"
#include "project-instructions/context.h"

namespace dovek_project_instructions {

namespace {

// A git answer here is one path; anything longer is not one.
constexpr uint64_t kMaxOutput = 1 << 20;

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

std::optional<std::string> GitRunner::run(const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd) const {
  // A NUL byte would cut the directory short and run git somewhere else.
  if (cwd.native().find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) {
    if (name != "GIT_OPTIONAL_LOCKS") env_entries.push_back(name + "=" + value);
  }
  env_entries.push_back("GIT_OPTIONAL_LOCKS=0");
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  dovek_fs::file::Fd read_end(fds[0]);
  dovek_fs::file::Fd write_end(fds[1]);
  FileActions actions;
  if (!actions.ok()) return std::nullopt;
  if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str()) != 0) {
    return std::nullopt;
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  write_end = dovek_fs::file::Fd();
  auto out = dovek_fs::file::read_at_most(read_end, kMaxOutput);
  read_end = dovek_fs::file::Fd();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::move(*out);
}

}  // namespace dovek_project_instructions
