/*
 * Ends an agent process in two ways: the destructor kills the group outright, while stop puts
 * bounded waits between ever harder signals. Both signal a negative pid, which POSIX takes to mean
 * a process group.
 */
#include "harness/process.h"

#include <signal.h>

#include <chrono>

#include "async/awaitable.h"
#include "async/race.h"
#include "process/child.h"
#include "process/pipes.h"

namespace dovek_harness::process {

using namespace std::chrono_literals;

Group::~Group() {
  // Zero is ruled out because signalling pid 0 would reach the caller's own group.
  if (id_ && *id_ > 0) (void)dovek_process::signal_pid(-*id_, SIGKILL);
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

dovek_async::Async<void> stop(std::shared_ptr<dovek_process::Child> child, std::optional<pid_t> group) {
  if (co_await exited_within(child, 5s)) co_return;
  if (group) (void)dovek_process::signal_pid(-*group, SIGTERM);
  if (co_await exited_within(child, 2s)) co_return;
  if (group) (void)dovek_process::signal_pid(-*group, SIGKILL);
  // A reaped child is gone, so there is nothing left to kill or wait for.
  if (child->reaped()) co_return;
  child->kill();
  auto wait = dovek_process::wait_exit(child);
  co_await std::move(wait);
}

}  // namespace dovek_harness::process
