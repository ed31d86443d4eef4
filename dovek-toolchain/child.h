#pragma once

// A child process started by the toolchain and the waits on it: its exit and its output pipe.
// Kept apart from run.cpp so that only this source parses the descriptor and timer templates.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-toolchain/error.h"
#include "fs/file.h"

namespace dovek_toolchain::child {

// A started child. Dropped before it was reaped, it is killed (with kill-on-drop) and reaped.
struct ToolchainChild {
  pid_t pid = -1;
  bool group = false;
  bool kill_on_drop = false;
  bool reaped = false;
  int status = 0;
  dovek_fs::file::Fd out;

  ToolchainChild() = default;
  ToolchainChild(const ToolchainChild&) = delete;
  ToolchainChild& operator=(const ToolchainChild&) = delete;
  ~ToolchainChild();
  bool try_reap();
};

// Waits for the child's exit (pidfd, else a short poll).
dovek_async::Async<void> wait_reaped(ToolchainChild& child);

// Reads the child's output pipe to its end into `out`; more than `limit` bytes is a probe error.
dovek_async::Async<std::expected<void, Error>> read_all(ToolchainChild& child, std::string& out, size_t limit);

}  // namespace dovek_toolchain::child
