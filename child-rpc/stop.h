#pragma once

// The end of a child that leads a process group: a stop in stages, each sending its signals to
// the group and giving the child a while to exit, then SIGKILL; and the guard that kills the
// group when it goes, so that nothing the child started in its group outlives the caller.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "async/fwd.h"

namespace dovek_process {
class Child;
}

namespace dovek_child_rpc {

struct Stage {
  std::span<const int> signals;  // to the group, in order
  std::chrono::milliseconds grace{0};
};

// SIGKILL to the group when the guard goes; with no group known it does nothing.
class GroupKill {
 public:
  GroupKill() = default;
  explicit GroupKill(std::optional<pid_t> group) : group_(group) {}
  GroupKill(GroupKill&& o) noexcept : group_(o.group_) { o.group_.reset(); }
  GroupKill& operator=(GroupKill&&) = delete;
  GroupKill(const GroupKill&) = delete;
  ~GroupKill();

  const std::optional<pid_t>& group() const { return group_; }

 private:
  std::optional<pid_t> group_;
};

// Runs each stage in turn (its signals to `group`, when known, then up to its grace for the
// child to exit) until the child has exited; after the last, SIGKILL to the group and the child
// and a wait without limit.
dovek_async::Async<void> stop(std::shared_ptr<dovek_process::Child> child, std::optional<pid_t> group,
                              std::span<const Stage> stages);

// Sends `signals` to the process group `group` in order, up to the first that fails: its errno,
// 0 when all went.
int signal_group(pid_t group, std::span<const int> signals);

// For a thread that may block: whether the child has exited (or is no longer waited for) within
// `limit`, looked at every 25 ms.
bool exited_within_blocking(dovek_process::Child& child, std::chrono::milliseconds limit);

}  // namespace dovek_child_rpc
