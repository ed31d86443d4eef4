#pragma once

// The program's one way of starting a child process. A child gets the environment it is given
// and nothing else, each standard stream on a pipe, the null device or the caller's own, default
// signal dispositions with nothing blocked, and no other descriptor of this program: everything
// above standard error is closed on exec, whatever its flags. It may lead a process group of its
// own, so that one signal reaches everything it starts. The handle signals and reaps it; what a
// dropped handle does to a child still running is the caller's choice. A group that dies with its
// handle also dies with this program, however the program ends (SIGKILL too), while its leader
// has not been reaped.

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_process {

// Where one standard stream of the child goes.
enum class Stream {
  Null,     // the null device
  Pipe,     // a new pipe, whose other end the handle holds
  Inherit,  // this program's own
  File,     // the descriptor given in Spec::files for that stream, left open here
};

// How `program` is found when it names no folder.
enum class Search {
  None,         // used as given
  Path,         // the first executable regular file along `Spec::path`
  ProcessPath,  // as execvp does, along this program's own PATH
};

// What dropping the handle of a child that has not been reaped does.
enum class OnDrop {
  KillGroup,  // SIGKILL to its process group (when it leads one) and to it, then reaped
  Kill,       // SIGKILL to the child alone, then reaped
  Leave,      // nothing: it runs on and is not reaped
};

struct Spec {
  std::filesystem::path program;             // also the child's first argument, as written here
  std::vector<std::string> args;             // after the program name
  dovek_env::Environment env;                // the whole environment of the child
  std::optional<std::filesystem::path> cwd;  // none: the caller's
  Stream in = Stream::Null;
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  int files[3] = {-1, -1, -1};     // with Stream::File: standard input, output, error
  bool own_process_group = false;  // the child leads a new group whose id is its process id
  OnDrop on_drop = OnDrop::KillGroup;
  Search search = Search::None;
  std::string path;  // with Search::Path: ":"-separated folders; empty and relative ones are skipped
};

// The watcher that kills a child's group when this program dies; none when its pid is 0.
struct GroupGuard {
  pid_t pid = 0;
  dovek_fs::file::Fd pipe;  // the write end, which only this program holds
};

// A reaped child's wait status.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  std::optional<int> code() const;    // none when a signal ended it
  std::optional<int> signal() const;  // the ending signal
  // As the platform usually words it: "exit status: 3", "signal: 9 (SIGKILL)", with
  // " (core dumped)" after a signal that left a core.
  std::string describe() const;
};

class Child {
 public:
  Child(pid_t pid, bool group, OnDrop on_drop, dovek_fs::file::Fd in, dovek_fs::file::Fd out, dovek_fs::file::Fd err)
      : in(std::move(in)),
        out(std::move(out)),
        err(std::move(err)),
        pid_(pid),
        group_(group),
        on_drop_(on_drop),
        bound_slot_(bind(pid, group, on_drop)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return group_; }
  // The raw wait status once the child has been reaped (by try_wait or wait).
  std::optional<int> status() const;
  // Reaps without blocking; the status when the child has exited.
  std::optional<int> try_wait();
  // Reaps, blocking; -1 when waiting failed (errno tells why, and so does wait_error).
  int wait();
  // Reaped, or waiting for it failed: either way it is no longer signalled.
  bool reaped() const;
  // The errno of the failed wait; 0 when none failed.
  int wait_error() const;
  // Signals the group (or the process when it leads none); nothing once reaped.
  void signal_group(int sig);
  void signal_process(int sig);
  // SIGKILL to the group (when it leads one) and to the child.
  void kill();

  // The parent's ends of the streams that are pipes.
  dovek_fs::file::Fd in, out, err;

 private:
  friend std::expected<std::unique_ptr<Child>, dovek_fs::io::IoError> spawn(const Spec& spec);
  // A child that spawn noted already, in the slot given.
  struct Bound {
    int slot;
  };
  Child(Bound bound, pid_t pid, bool group, OnDrop on_drop, dovek_fs::file::Fd in, dovek_fs::file::Fd out,
        dovek_fs::file::Fd err, GroupGuard guard)
      : in(std::move(in)),
        out(std::move(out)),
        err(std::move(err)),
        pid_(pid),
        group_(group),
        on_drop_(on_drop),
        bound_slot_(bound.slot),
        guard_(std::move(guard)) {}
  // Notes a child whose handle kills it when dropped, for kill_bound_children_now; the slot, or -1.
  static int bind(pid_t pid, bool group, OnDrop on_drop);
  void unbind();
  // Ends and reaps the group's watcher without its killing the group, once the group is no
  // longer this handle's to end.
  void release_guard();
  // Reaps under the lock when the child has ended (waitpid with `flags`); notes a failed wait.
  void reap(int flags);
  void signal(pid_t target, int sig);

  pid_t pid_;
  bool group_;
  OnDrop on_drop_;
  int bound_slot_;
  // The group's watcher (see spawn): when its pipe closes with the watcher alive, the group dies.
  GroupGuard guard_;
  // Orders a reap against a signal, so that none reaches a process that took a reaped child's id;
  // held only for a reap that does not block (but for the short wait of the watcher), or a signal.
  mutable std::mutex mu_;
  // What the reap left, written under `mu_` and read without it: none yet, the wait status, or
  // the errno of a failed wait.
  enum class Ended : uint32_t { No, Status, WaitFailed };
  static uint64_t ended_as(Ended how, int value) {
    return (static_cast<uint64_t>(how) << 32) | static_cast<uint32_t>(value);
  }
  Ended how_ended() const { return static_cast<Ended>(end_.load(std::memory_order_acquire) >> 32); }
  int end_value() const { return static_cast<int>(static_cast<uint32_t>(end_.load(std::memory_order_acquire))); }
  std::atomic<uint64_t> end_{0};
};

// For a program a signal is about to end: SIGKILL to every unreaped child whose handle would kill
// it when dropped (to its group where it leads one), as no destructor will run. A launch under way
// is waited out first and later ones fail, so that none is missed. Async-signal-safe.
void kill_bound_children_now();
// The same as a stop in stages, for a program whose end waits for nothing else: SIGTERM to each
// of them (its group where it leads one), up to `patience_ms` for them to exit, then
// kill_bound_children_now. Async-signal-safe.
void stop_bound_children_now(int patience_ms);

// Starts the child. A program that cannot be found or started is the system's error
// (ENOENT: "No such file or directory (os error 2)"); once the program's end has stopped its
// children, none starts (EINTR).
[[nodiscard]] std::expected<std::unique_ptr<Child>, dovek_fs::io::IoError> spawn(const Spec& spec);

// Sends `sig` to the process `pid`, which need not be a child of this program (signal 0 only
// checks that it exists and may be signalled).
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> signal_pid(pid_t pid, int sig);

// The first `name` along the ":"-separated `path_list` that is an executable regular file,
// skipping empty and relative entries.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_list);

}  // namespace dovek_process
