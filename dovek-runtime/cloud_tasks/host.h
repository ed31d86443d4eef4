#pragma once

// What the cloud-task runtime needs of the session that started its tasks, and what that session
// asks of the runtime: the host reports every change of a task's state and each finished task's
// result; the fence tells which account the session belongs to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "execution-contracts/cancel.h"
#include "session-store/format/activity.h"

namespace dovek_tools::megaplan {
class MegaplanLauncher;
}
namespace dovek_tools::megareview {
class MegareviewLauncher;
}

namespace dovek_runtime::cloud_tasks {

using CloudTaskKind = dovek_session_store::format::TaskKind;
using TaskKind = CloudTaskKind;

// "megaplan", "cloud_task" or "megareview".
std::string_view display(CloudTaskKind kind);

// A change of a run's state, published to the session's clients.
struct CloudTaskChange {
  std::string task_id;
  std::string account;
  std::optional<std::string> status;  // none: the run has ended
  std::optional<std::string> detail;  // a live detail line, at most 500 characters
  uint64_t fence_token = 0;
  CloudTaskKind kind = CloudTaskKind::Megaplan;

  friend bool operator==(const CloudTaskChange&, const CloudTaskChange&) = default;
};

// A finished run's result for its session.
struct CloudTaskCompletion {
  std::string task_id;
  std::string text;  // the task notification, at most 65536 bytes
  CloudTaskKind kind = CloudTaskKind::Megaplan;
  std::string summary;  // one line for people, at most 500 characters
  std::string account;
  uint64_t fence_token = 0;

  friend bool operator==(const CloudTaskCompletion&, const CloudTaskCompletion&) = default;
};

// A run's request for the person's consent (before local sources are uploaded).
struct ApprovalAsk {
  std::string tool;     // the kind's display form
  std::string summary;  // the notice
};

// Implemented by the session host. `changed` and `completed` never wait: a run calls them while
// it holds its slot.
class CloudTaskHost {
 public:
  virtual ~CloudTaskHost() = default;
  // The attached session; none when there is none.
  virtual std::optional<std::string> origin() const = 0;
  virtual void changed(CloudTaskChange change) = 0;
  virtual void completed(std::string origin, CloudTaskCompletion completion) = 0;
  // Whether the person approves; the run's cancellation ends the wait with a refusal.
  [[nodiscard]] virtual dovek_async::Async<bool> approve(ApprovalAsk ask,
                                                         dovek_execution_contracts::cancel::CancelToken cancel) = 0;
};

struct FencedAccount {
  std::string account;
  uint64_t fence_token = 0;
};

class AccountFence {
 public:
  virtual ~AccountFence() = default;
  // None when the session has no verifiable account.
  virtual std::optional<FencedAccount> current() const = 0;
  virtual bool is_current(const std::string& account, uint64_t fence_token) const = 0;
};

// The runtime's side, as the session uses it.
class CloudTasks {
 public:
  virtual ~CloudTasks() = default;
  // The change of each active run, megaplan slot first; each has a status and no detail.
  virtual std::vector<CloudTaskChange> statuses() const = 0;
  virtual bool busy() const = 0;
  // Empties both run slots and cancels their runs.
  virtual void stop() = 0;
  // The launchers the main session's tools start runs through; none where no run can start.
  virtual std::shared_ptr<const dovek_tools::megaplan::MegaplanLauncher> remote_runs() const { return nullptr; }
  virtual std::shared_ptr<const dovek_tools::megareview::MegareviewLauncher> reviews() const { return nullptr; }
};

}  // namespace dovek_runtime::cloud_tasks
