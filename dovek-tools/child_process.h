#pragma once

// Child processes of the tools: spawned with posix_spawn, optionally leading a process group of
// their own, with pipes for the streams the caller wants. A child still running when its owner
// drops it is killed (its whole group when it leads one) and reaped.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_tools::child_process {

struct Spec {
  std::filesystem::path program;  // used as given; with `search_path`, looked up along `path_env`
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  bool stdin_pipe = false;  // otherwise the null device
  bool new_process_group = false;
  std::vector<std::string> env;  // "NAME=value" entries, the whole environment of the child
  bool search_path = false;
  std::string path_env;  // PATH for the lookup
};

class Child {
 public:
  Child(pid_t pid, bool group, dovek_fs::file::Fd in, dovek_fs::file::Fd out, dovek_fs::file::Fd err)
      : in(std::move(in)), out(std::move(out)), err(std::move(err)), pid_(pid), group_(group) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The raw wait status once the child has been reaped (by try_wait or wait).
  std::optional<int> status() const;
  // Reaps without blocking; the status when the child has exited.
  std::optional<int> try_wait();
  // Reaps, blocking; -1 when waiting failed.
  int wait();
  bool reaped() const;
  // Signals the group (or the process when it leads none); nothing once reaped.
  void signal_group(int sig);
  void signal_process(int sig);

  dovek_fs::file::Fd in, out, err;

 private:
  pid_t pid_;
  bool group_;
  mutable std::mutex mu_;
  std::optional<int> status_;
  bool wait_failed_ = false;
};

std::expected<std::unique_ptr<Child>, dovek_fs::io::IoError> spawn(const Spec& spec);

// The first "name" along the ":"-separated `path_env`, skipping empty and relative entries.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_env);

}  // namespace dovek_tools::child_process
