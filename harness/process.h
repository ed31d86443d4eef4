#pragma once

// The end of an agent process: the guard that kills its whole process group, and the stop that
// first lets it exit on its own.

#include <sys/types.h>

#include <memory>
#include <optional>

#include "async/fwd.h"

namespace dovek_process {
class Child;
}

namespace dovek_harness::process {

// SIGKILL to the agent's process group when it goes, so that nothing the agent started in its
// group outlives the transport; with no group known it does nothing.
class Group {
 public:
  Group() = default;
  explicit Group(std::optional<pid_t> id) : id_(id) {}
  Group(Group&& o) noexcept : id_(o.id_) { o.id_.reset(); }
  Group& operator=(Group&&) = delete;
  Group(const Group&) = delete;
  ~Group();

  const std::optional<pid_t>& id() const { return id_; }

 private:
  std::optional<pid_t> id_;
};

// Waits up to 5 seconds for the child to exit, then SIGTERM to the group and 2 more seconds,
// then SIGKILL to the group and the child and a wait without limit.
dovek_async::Async<void> stop(std::shared_ptr<dovek_process::Child> child, std::optional<pid_t> group);

}  // namespace dovek_harness::process
