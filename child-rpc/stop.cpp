/*
 * Ends a child and its process group: stop() does so in stages without blocking its thread, while
 * signal_group and exited_within_blocking serve threads that may block. A negated group id
 * addresses the whole group.
 */
#include "child-rpc/stop.h"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "async/awaitable.h"
#include "async/race.h"
#include "process/child.h"
#include "process/pipes.h"

namespace dovek_child_rpc {

// Only a positive id is used: 0 would mean the caller's own group, and a negative one would turn
// into a single process's pid.
GroupKill::~GroupKill() {
  if (group_ && *group_ > 0) (void)dovek_process::signal_pid(-*group_, SIGKILL);
}

namespace {

// True when the child exited (or waiting failed) within `limit`.
dovek_async::Async<bool> exited_within(std::shared_ptr<dovek_process::Child> child,
                                       std::chrono::steady_clock::duration limit) {
  std::optional<int> status;
  auto race =
      dovek_async::first_of(dovek_async::into(dovek_process::wait_exit(child), status), dovek_async::sleep_for(limit));
  size_t first = co_await std::move(race);
  co_return first == 0;
}

}  // namespace

dovek_async::Async<void> stop(std::shared_ptr<dovek_process::Child> child, std::optional<pid_t> group,
                              std::span<const Stage> stages) {
  for (const Stage& stage : stages) {
    if (group) {
      for (int sig : stage.signals) (void)dovek_process::signal_pid(-*group, sig);
    }
    // An exit within the grace ends the stop without SIGKILL, so other members of the group may
    // live on; GroupKill is there for them.
    if (co_await exited_within(child, stage.grace)) co_return;
  }
  if (group) (void)dovek_process::signal_pid(-*group, SIGKILL);
  // A reaped child's pid may already belong to another process, so it is neither killed nor
  // awaited.
  if (child->reaped()) co_return;
  child->kill();
  auto wait = dovek_process::wait_exit(child);
  co_await std::move(wait);
}

int signal_group(pid_t group, std::span<const int> signals) {
  for (int sig : signals) {
    if (::kill(-group, sig) != 0) return errno;
  }
  return 0;
}

bool exited_within_blocking(dovek_process::Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (child.try_wait().has_value() || child.reaped()) return true;
    // Checked after the look at the child, so even a limit of 0 looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace dovek_child_rpc
