#pragma once

// What the cloud-task runtime needs of the session that started its tasks, and what that session
// asks of the runtime: the host reports every change of a task's state and each finished task's
// result; the fence tells which account the session belongs to.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "session-store/format/activity.h"

namespace dovek_runtime::cloud_tasks {

using TaskKind = dovek_session_store::format::TaskKind;

struct CloudTaskStatus {
  std::string task_id;
  std::optional<std::string> status;  // none: the task has ended
  std::optional<std::string> notice;
  TaskKind kind = TaskKind::Megaplan;
  std::string detail;  // carried for the runtime, never shown
};

struct CloudTaskCompletion {
  std::string task_id;
  TaskKind kind = TaskKind::Megaplan;
  std::optional<std::string> notice;
  std::string result;  // what the model reads of the finished task
};

// A tool call of a cloud task that needs the user's consent.
struct ApprovalAsk {
  std::string tool;
  std::string summary;
};

class CloudTaskHost {
 public:
  virtual ~CloudTaskHost() = default;
  virtual std::string origin() const = 0;
  virtual void changed(CloudTaskStatus status) = 0;
  virtual void completed(CloudTaskCompletion completion) = 0;
  [[nodiscard]] virtual dovek_async::Async<bool> approve(ApprovalAsk ask) = 0;
};

class AccountFence {
 public:
  virtual ~AccountFence() = default;
  virtual std::string current() const = 0;
};

// The runtime's side, as the session uses it.
class CloudTasks {
 public:
  virtual ~CloudTasks() = default;
  virtual std::vector<CloudTaskStatus> statuses() const = 0;
  virtual bool busy() const = 0;
  // Stops both run slots.
  virtual void stop() = 0;
};

}  // namespace dovek_runtime::cloud_tasks
