/*
 * Starts programs with posix_spawn and hands back a Child that holds the pid and the parent's pipe
 * ends until the process is reaped. Signalling and waiting share one mutex and check the recorded
 * outcome first, so no signal goes to a pid the system may have reused. The outcome is either a
 * raw wait status or a remembered failure to wait.
 */
#include "dovek-tools/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace dovek_tools::child_process {

using dovek_fs::file::Fd;
using dovek_fs::io::IoError;

Child::~Child() {
  if (reaped()) return;
  signal_group(SIGKILL);
  // Reaches the child even if it has moved to another process group. Both signals must precede the
  // wait, which would otherwise block until the child ended by itself.
  signal_process(SIGKILL);
  wait();
}

std::optional<int> Child::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool Child::reaped() const {
  std::lock_guard lock(mu_);
  // A failed wait counts as reaped although status() stays empty, so the destructor does not try
  // again.
  return status_.has_value() || wait_failed_;
}

std::optional<int> Child::try_wait() {
  std::lock_guard lock(mu_);
  if (status_ || wait_failed_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // A result of 0 means the child is still running and leaves the status empty. An interrupted
  // call changes nothing, so the next poll tries again.
  if (r == pid_) status_ = st;
  else if (r < 0 && errno != EINTR) wait_failed_ = true;
  return status_;
}

int Child::wait() {
  // The lock is held while blocking, so a signal from another thread waits until the child has
  // ended; send signals first, as the destructor does.
  std::lock_guard lock(mu_);
  if (status_) return *status_;
  if (wait_failed_) return -1;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = st;
      return st;
    }
    if (r < 0 && errno == EINTR) continue;
    wait_failed_ = true;
    return -1;
  }
}

void Child::signal_group(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || wait_failed_) return;
  // A negative pid addresses a group. The group id equals the child's pid because spawn asks for
  // group 0, so pid 4200 is signalled as -4200.
  if (group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

void Child::signal_process(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || wait_failed_) return;
  ::kill(pid_, sig);
}

// For "/usr/bin::bin:/bin" this tries /usr/bin, skips the empty entry and the relative "bin", then
// tries /bin.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_env) {
  while (true) {
    size_t colon = path_env.find(':');
    std::string_view dir = path_env.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st;
      // Directories can carry the execute bit too, so the regular-file test is needed beside the
      // access check.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_env.remove_prefix(colon + 1);
  }
}

namespace {

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the parent's ends out of the children; a leaked write end would hold back
  // end of file. The dup2 copies at 0, 1 and 2 don't inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Frees the spawn structures on every return path, including the early error returns.
struct Actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<std::unique_ptr<Child>, IoError> spawn(const Spec& spec) {
  std::filesystem::path program = spec.program;
  // A program given with a slash skips the search even when search_path is set.
  if (spec.search_path && program.native().find('/') == std::string::npos) {
    auto found = find_program(program.native(), spec.path_env);
    if (!found) return std::unexpected(IoError::from_errno(ENOENT));
    program = std::move(*found);
  }
  Actions a;
  std::optional<Pipe> in, out, err;
  if (spec.stdin_pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
    posix_spawn_file_actions_adddup2(&a.fa, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  auto o = make_pipe();
  if (!o) return std::unexpected(o.error());
  out = std::move(*o);
  auto e = make_pipe();
  if (!e) return std::unexpected(e.error());
  err = std::move(*e);
  posix_spawn_file_actions_adddup2(&a.fa, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&a.fa, err->write.get(), 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&a.fa, spec.cwd->c_str());
  // Without these the child would inherit the parent's blocked and ignored signals.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);

  std::vector<std::string> argv_store;
  argv_store.push_back(spec.program.native());
  for (const auto& s : spec.args) argv_store.push_back(s);
  std::vector<char*> argv;
  // Pointers are taken only once the store is full, since growing it could move the strings.
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = spec.env;
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char** env = envp.data();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &a.fa, &a.attr, argv.data(), env);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  // The child's pipe ends stay in the locals and close on return, so the parent can see end of
  // file once the child side closes.
  return std::make_unique<Child>(pid, spec.new_process_group, in ? std::move(in->write) : Fd(), std::move(out->read),
                                 std::move(err->read));
}

}  // namespace dovek_tools::child_process
