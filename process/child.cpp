#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fs/entry.h"

namespace dovek_process {

using dovek_fs::file::Fd;
using dovek_fs::io::IoError;

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

namespace {

// " (SIGKILL)" for a signal of the usual set; empty for another.
std::string signal_name(int sig) {
  struct Named {
    int number;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
  };
  for (const auto& n : kNames)
    if (n.number == sig) return std::string(" (") + n.name + ")";
  return {};
}

}  // namespace

std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto sig = signal()) {
    std::string text = "signal: " + std::to_string(*sig) + signal_name(*sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(raw);
}

namespace {

// The kill targets of the children bound to this program (a group as its negated id), 0 when free;
// read from a signal handler, so plain atomics in a fixed table. A child past its size goes
// unnoted.
constexpr size_t kBoundSlots = 1024;
std::atomic<pid_t> bound_children[kBoundSlots];

// Launches between their start and the noting of their child, and whether the program's end has
// begun. A stop for that end turns new launches away and waits out those under way, so that it
// never reads the table while a started child is missing from it: the launching thread has every
// signal blocked meanwhile (no such stop runs on it) and neither allocates nor locks, so it gets
// through.
std::atomic<int> launching{0};
std::atomic<bool> ending{false};

void hold_launches() {
  ending.store(true);
  for (int waited_ms = 0; launching.load() > 0 && waited_ms < 1000; ++waited_ms) {
    timespec tick{0, 1'000'000};
    (void)::nanosleep(&tick, nullptr);
  }
}

}  // namespace

int Child::bind(pid_t pid, bool group, OnDrop on_drop) {
  if (on_drop == OnDrop::Leave || pid <= 0) return -1;
  const pid_t target = group && on_drop == OnDrop::KillGroup ? -pid : pid;
  for (size_t i = 0; i < kBoundSlots; ++i) {
    pid_t free = 0;
    if (bound_children[i].compare_exchange_strong(free, target)) return static_cast<int>(i);
  }
  return -1;
}

void Child::unbind() {
  if (bound_slot_ >= 0) bound_children[bound_slot_].store(0);
  bound_slot_ = -1;
}

void kill_bound_children_now() {
  hold_launches();
  for (auto& slot : bound_children) {
    const pid_t target = slot.load();
    if (target == 0) continue;
    (void)::kill(target, SIGKILL);
    if (target < 0) (void)::kill(-target, SIGKILL);
  }
}

void stop_bound_children_now(int patience_ms) {
  hold_launches();
  for (auto& slot : bound_children) {
    const pid_t target = slot.load();
    if (target != 0) (void)::kill(target, SIGTERM);
  }
  timespec start{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    bool running = false;
    for (auto& slot : bound_children) {
      const pid_t target = slot.load();
      if (target == 0) continue;
      // WNOWAIT: an exited child stays a zombie, so its id cannot go to another process before
      // the SIGKILL below.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(target < 0 ? -target : target), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0) {
        running = true;
        break;
      }
    }
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    if (!running || waited_ms >= patience_ms) break;
    timespec tick{0, 20'000'000};
    (void)::nanosleep(&tick, nullptr);
  }
  kill_bound_children_now();
}

Child::~Child() {
  if (reaped() || on_drop_ == OnDrop::Leave) {
    unbind();
    return;
  }
  if (on_drop_ == OnDrop::KillGroup) signal_group(SIGKILL);
  signal_process(SIGKILL);
  wait();
  unbind();
}

std::optional<int> Child::status() const {
  if (how_ended() != Ended::Status) return std::nullopt;
  return end_value();
}

bool Child::reaped() const { return how_ended() != Ended::No; }

int Child::wait_error() const { return how_ended() == Ended::WaitFailed ? end_value() : 0; }

void Child::reap(int flags) {
  std::lock_guard lock(mu_);
  if (reaped()) return;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, flags);
    if (r == pid_) {
      end_.store(ended_as(Ended::Status, st), std::memory_order_release);
      break;
    }
    const bool interrupted = r < 0 && errno == EINTR;
    if ((flags & WNOHANG) != 0) {
      // Still running, or asked again later.
      if (r >= 0 || interrupted) return;
    } else if (interrupted) {
      continue;
    }
    end_.store(ended_as(Ended::WaitFailed, r < 0 ? errno : ECHILD), std::memory_order_release);
    break;
  }
  unbind();
  release_guard();
}

void Child::release_guard() {
  if (guard_.pid <= 0) return;
  // Killed before its pipe closes, it never reads the end; a child not yet reaped, its id is
  // still its own. It dies in the kernel at once, so the wait is short.
  (void)::kill(guard_.pid, SIGKILL);
  while (::waitpid(guard_.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  guard_ = GroupGuard{};
}

std::optional<int> Child::try_wait() {
  reap(WNOHANG);
  return status();
}

int Child::wait() {
  while (!reaped()) {
    // Waits for the exit without reaping and without the lock: a signal sent meanwhile still
    // reaches this child, and the reap below no longer blocks.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) continue;
    reap(0);
  }
  if (auto st = status()) return *st;
  errno = wait_error();
  return -1;
}

void Child::signal(pid_t target, int sig) {
  std::lock_guard lock(mu_);
  // A reaped child's id may already belong to another process.
  if (reaped()) return;
  ::kill(target, sig);
}

void Child::signal_group(int sig) { signal(group_ ? -pid_ : pid_, sig); }

void Child::signal_process(int sig) { signal(pid_, sig); }

void Child::kill() {
  signal_group(SIGKILL);
  signal_process(SIGKILL);
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_list) {
  while (true) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (dovek_fs::file::is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

namespace {

struct Pipe {
  Fd read, write;
};

[[nodiscard]] std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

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
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

// Has the child start with no signal blocked and every one at its default disposition; the flags
// that this takes.
short default_signals(Actions& a) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

// Connects standard descriptor `target` as `mode` asks; of a pipe, this program's end goes to
// `mine` and the child's to `theirs`.
[[nodiscard]] std::expected<void, IoError> connect(Actions& a, int target, Stream mode, int file, Fd& mine,
                                                   Fd& theirs) {
  int rc = 0;
  switch (mode) {
    case Stream::Inherit:
      break;
    case Stream::File:
      if (file < 0) return std::unexpected(IoError::from_errno(EBADF));
      rc = posix_spawn_file_actions_adddup2(&a.fa, file, target);
      break;
    case Stream::Null:
      rc = posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stream::Pipe: {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      mine = std::move(target == 0 ? p->write : p->read);
      theirs = std::move(target == 0 ? p->read : p->write);
      rc = posix_spawn_file_actions_adddup2(&a.fa, theirs.get(), target);
      break;
    }
  }
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return {};
}

// What watches a group for the death of this program. No signal handler runs on SIGKILL, and the
// parent-death signal reaches only the direct child and follows the thread that spawned it, so a
// process in the group itself reads a pipe whose other end only this program holds. At its end
// (this program died, however) the group is stopped in stages, as this program's own end stops
// it: SIGTERM, then SIGCONT so that stopped members can act on it, and SIGKILL two seconds later,
// so that a server can still dispose of what it keeps outside the group. The watcher ignores the
// stop's signals until its SIGKILL, which ends it too; being in the group keeps the group's id
// from going to another process meanwhile.
constexpr char kGuardScript[] =
    "trap '' HUP INT QUIT TERM TSTP TTIN TTOU; "
    "read -r _ || { kill -s TERM 0; kill -s CONT 0; sleep 2; kill -s KILL 0; }";

// Puts a watcher into the group `group`, or none when it could not be started (the command then
// runs unwatched, as it would have without one).
GroupGuard watch_group(pid_t group) {
  auto p = make_pipe();
  if (!p) return {};
  Actions a;
  // It holds none of the command's streams, whose readers would then never see their end, and no
  // folder of the command's, which could then not be unmounted.
  if (posix_spawn_file_actions_adddup2(&a.fa, p->read.get(), 0) != 0 ||
      posix_spawn_file_actions_addopen(&a.fa, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&a.fa, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addchdir_np(&a.fa, "/") != 0 || posix_spawn_file_actions_addclosefrom_np(&a.fa, 3) != 0)
    return {};
  posix_spawnattr_setpgroup(&a.attr, group);
  posix_spawnattr_setflags(&a.attr, default_signals(a) | POSIX_SPAWN_SETPGROUP);
  char sh[] = "sh", dash_c[] = "-c";
  std::string script = kGuardScript;
  char* argv[] = {sh, dash_c, script.data(), nullptr};
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", &a.fa, &a.attr, argv, envp) != 0) return {};
  return GroupGuard{pid, std::move(p->write)};
}

}  // namespace

std::expected<void, IoError> signal_pid(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<std::unique_ptr<Child>, IoError> spawn(const Spec& spec) {
  // The system reads every one of these strings only up to its first NUL byte.
  auto has_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  bool nul = has_nul(spec.program.native()) || (spec.cwd && has_nul(spec.cwd->native()));
  for (const auto& arg : spec.args) nul = nul || has_nul(arg);
  for (const auto& [name, value] : spec.env.variables()) nul = nul || has_nul(name) || has_nul(value);
  if (nul)
    return std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "nul byte found in provided data"));
  std::filesystem::path program = spec.program;
  if (spec.search == Search::Path && program.native().find('/') == std::string::npos) {
    auto found = find_program(program.native(), spec.path);
    if (!found) return std::unexpected(IoError::from_errno(ENOENT));
    program = std::move(*found);
  }
  Actions a;
  // The child's ends stay open here until the spawn is done; they close with this frame.
  Fd mine[3], theirs[3];
  const Stream modes[3] = {spec.in, spec.out, spec.err};
  for (int fd = 0; fd < 3; ++fd)
    if (auto c = connect(a, fd, modes[fd], spec.files[fd], mine[fd], theirs[fd]); !c) return std::unexpected(c.error());
  if (spec.cwd)
    if (int e = posix_spawn_file_actions_addchdir_np(&a.fa, spec.cwd->c_str()); e != 0)
      return std::unexpected(IoError::from_errno(e));
  // Descriptors opened without close-on-exec (by a library, say) must not reach the child.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&a.fa, 3); e != 0)
    return std::unexpected(IoError::from_errno(e));

  short flags = default_signals(a);
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  posix_spawnattr_setflags(&a.attr, flags);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program.native());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [name, value] : spec.env.variables()) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  // From the start to the noting of the child, nothing that ends the program may run between.
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_BLOCK, &every, &before);
  launching.fetch_add(1);
  pid_t pid = 0;
  int rc = EINTR;
  if (!ending.load())
    rc = spec.search == Search::ProcessPath
             ? ::posix_spawnp(&pid, program.c_str(), &a.fa, &a.attr, argv.data(), envp.data())
             : ::posix_spawn(&pid, program.c_str(), &a.fa, &a.attr, argv.data(), envp.data());
  const int slot = rc == 0 ? Child::bind(pid, spec.own_process_group, spec.on_drop) : -1;
  launching.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  // Only a group that dies with its handle dies with this program; a child of its caller's group
  // shares it with processes that are not its own.
  GroupGuard guard;
  if (spec.own_process_group && spec.on_drop == OnDrop::KillGroup) guard = watch_group(pid);
  return std::unique_ptr<Child>(new Child(Child::Bound{slot}, pid, spec.own_process_group, spec.on_drop,
                                          std::move(mine[0]), std::move(mine[1]), std::move(mine[2]),
                                          std::move(guard)));
}

}  // namespace dovek_process
