#pragma once

// The session as the host of its cloud tasks: every change of a task's state goes to the
// subscribers as it happens, and each finished task's result waits until the session is idle and
// then becomes a turn of its own, oldest first.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.h"
#include "async/fwd.h"
#include "async/loop.h"
#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/cloud_tasks/host.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_app_server::subscribers {
class Subscribers;
}
namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::cloud_tasks {

using dovek_runtime::cloud_tasks::CloudTaskChange;
using dovek_runtime::cloud_tasks::CloudTaskCompletion;

using StatusQueue = dovek_async::Queue<CloudTaskChange>;

// Asks the session's clients to approve a cloud task's upload; the run's cancellation ends the
// wait.
using Approver = std::function<dovek_async::Async<bool>(dovek_runtime::cloud_tasks::ApprovalAsk,
                                                        dovek_execution_contracts::cancel::CancelToken)>;

// The finished tasks' results wait on the session's loop (`loop`); the runtime reports from its
// own tasks, and a result is queued there before the change that announces it.
class ServerHost final : public dovek_runtime::cloud_tasks::CloudTaskHost {
 public:
  ServerHost(std::string origin, Approver approver, std::shared_ptr<StatusQueue> events,
             backend::SessionLoop loop = backend::SessionLoop(std::nullopt))
      : origin_(std::move(origin)),
        approver_(std::move(approver)),
        events_(std::move(events)),
        completions_(std::move(loop)) {}
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;
  // The host is the one sender of its reports: once it is gone the queue ends, and with it the
  // session's event task, which would otherwise wait on it for the life of the process.
  ~ServerHost() override;

  std::optional<std::string> origin() const override { return origin_; }
  void changed(CloudTaskChange change) override;
  // Keeps the result for the session's next idle moment; one for another session is dropped.
  void completed(std::string origin, CloudTaskCompletion completion) override;
  [[nodiscard]] dovek_async::Async<bool> approve(dovek_runtime::cloud_tasks::ApprovalAsk ask,
                                                 dovek_execution_contracts::cancel::CancelToken cancel) override;

  // On the session's loop.
  std::optional<CloudTaskCompletion> take_completion();
  bool has_completions() const;
  // Queued there.
  void clear_completions();

 private:
  const std::string origin_;
  Approver approver_;
  std::shared_ptr<StatusQueue> events_;
  backend::SessionActor<std::deque<CloudTaskCompletion>> completions_;
};

// The session's account, always with fence token 0; a session without a signed-in account has
// none to run cloud tasks for.
class SessionAccount final : public dovek_runtime::cloud_tasks::AccountFence {
 public:
  explicit SessionAccount(std::string account) : account_(std::move(account)) {}
  std::optional<dovek_runtime::cloud_tasks::FencedAccount> current() const override {
    if (account_.empty()) return std::nullopt;
    return dovek_runtime::cloud_tasks::FencedAccount{account_, 0};
  }
  bool is_current(const std::string& account, uint64_t fence_token) const override {
    return !account_.empty() && account == account_ && fence_token == 0;
  }

 private:
  const std::string account_;
};

// What the runtime of one session's cloud tasks is made from.
struct RuntimeSetup {
  std::string endpoint;  // the managed-agents service
  std::filesystem::path cwd;
  std::filesystem::path artifacts;  // where the runs' inputs and results are kept
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_runtime::cloud_tasks::AccountFence> fence;
  std::shared_ptr<dovek_runtime::cloud_tasks::CloudTaskHost> host;
  std::shared_ptr<const dovek_async::Executor> blocking;  // the pool of the runs' blocking work
  std::optional<dovek_async::Loop> loop;                  // the session's, where the run slots live
};

// Makes the cloud-task runtime of each session a server loads.
class RuntimeMaker {
 public:
  virtual ~RuntimeMaker() = default;
  [[nodiscard]] virtual std::shared_ptr<dovek_runtime::cloud_tasks::CloudTasks> make(RuntimeSetup setup) const = 0;
};

// The runtime of each session: its two run slots over the configured service.
std::shared_ptr<const RuntimeMaker> slots_maker();

// The session's cloud tasks: the runtime that drives them and the host it reports to.
struct SessionCloudTasks {
  std::shared_ptr<dovek_runtime::cloud_tasks::CloudTasks> runtime;
  std::shared_ptr<ServerHost> host;
  std::shared_ptr<StatusQueue> events;  // the receiving end of the host's reports
};

// The cloud tasks of a session working in `cwd` for `account`: a fresh host named after the
// session, reporting on a queue of its own, and the runtime `maker` builds around it. `ex` runs
// the queue; when it is a loop's, the host keeps its results there too.
SessionCloudTasks make_session_cloud_tasks(const RuntimeMaker& maker, RuntimeSetup setup, std::string session_id,
                                           Approver approver, std::string account, dovek_async::Executor ex);

dovek_protocol::v1::CloudTaskChanged changed(const std::string& thread_id, const CloudTaskChange& change);

// The runtime is busy or a result still waits for its turn; on the session's loop.
bool keeps_session(const SessionCloudTasks& tasks);
// Stops the runs and drops every result not yet delivered.
void stop(const SessionCloudTasks& tasks);

// Starts a turn for the oldest waiting result; the caller keeps the turn-state hold. Whether a
// turn began.
bool deliver_cloud_completion(const std::shared_ptr<const LiveSession>& session, const LoopHold::Held& work);

// Reports each status to the subscribers and delivers completions, until the queue ends or the
// session is gone.
[[nodiscard]] dovek_async::Async<void> event_task(std::weak_ptr<const LiveSession> weak,
                                                  std::shared_ptr<StatusQueue> events);

}  // namespace dovek_app_server::live::cloud_tasks
