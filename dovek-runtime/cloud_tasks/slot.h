#pragma once

// The per-session holder of cloud runs: two slots (one for megaplan and cloud_task, one for
// megareview), each with at most one active run, sharing one task counter. A run is detached: its
// task holds a copy of the slot's `ActiveRun` and ends with `RunSlot::finish`, which hands the
// result to the session that started it.
//
// A slot's run lives on one loop, its owner: a run begins there, and every change of it is made
// there, in the order it was asked for. Readers on any thread see a copy the owner publishes
// after each change. A slot without an owner is used from one thread at a time (a test's).

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/loop.h"
#include "async/published.h"
#include "dovek-runtime/cloud_tasks/host.h"
#include "dovek-runtime/error.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_runtime::cloud_tasks {

using dovek_execution_contracts::cancel::CancelToken;

// What the runs of one session share.
struct Shared {
  std::string base_url;
  std::filesystem::path cwd;
  std::filesystem::path artifacts_root;  // one subdirectory per cloud_task run
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  std::shared_ptr<const AccountFence> fence;
  std::shared_ptr<CloudTaskHost> host;
  std::shared_ptr<const dovek_async::Executor> blocking;  // the pool the runs' blocking work goes to
  mutable std::atomic<uint64_t> next_id{1};

  // Bounds the detail and hands the change to the host.
  void changed(CloudTaskChange change) const;
};

struct ActiveRun {
  std::string task_id;
  std::string account;
  std::string origin;
  std::string status;
  CancelToken cancel;
  uint64_t fence_token = 0;
  CloudTaskKind kind = CloudTaskKind::Megaplan;
};

class RunSlot {
 public:
  explicit RunSlot(std::shared_ptr<const Shared> shared, std::optional<dovek_async::Loop> owner = std::nullopt);

  const Shared& shared() const;
  const std::optional<dovek_async::Loop>& owner() const;

  // Claims the slot for a new run, or says why not. On the owner's loop.
  [[nodiscard]] std::expected<ActiveRun, std::string> begin(CloudTaskKind kind, std::string status);
  // The same from anywhere: the claim is made on the owner's loop.
  [[nodiscard]] dovek_async::Async<std::expected<ActiveRun, std::string>> claim(CloudTaskKind kind, std::string status);
  // The active run, status present and detail absent.
  std::optional<CloudTaskChange> status() const;
  std::string status_line(CloudTaskKind kind) const;
  // Cancels the run of that kind; its task ends it.
  std::string stop(CloudTaskKind kind);
  // Empties the slot and cancels its run; nothing is published.
  void shut_down();
  void set_status(const ActiveRun& run, std::string line);
  // Delivers the result when the run's account is still the session's, and empties the slot.
  void finish(const ActiveRun& run, std::string_view result, std::string_view summary);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The two slots of a session.
class SessionRuns final : public CloudTasks {
 public:
  // The slots live on `owner`, else on a loop of the runtime whose pool `blocking` is.
  SessionRuns(std::string base_url, std::filesystem::path cwd, std::filesystem::path artifacts_root,
              std::shared_ptr<const credentials::CredentialProvider> credentials,
              std::shared_ptr<const AccountFence> fence, std::shared_ptr<CloudTaskHost> host,
              std::shared_ptr<const dovek_async::Executor> blocking,
              std::optional<dovek_async::Loop> owner = std::nullopt);

  std::vector<CloudTaskChange> statuses() const override;
  bool busy() const override;
  void stop() override;
  std::shared_ptr<const dovek_tools::megaplan::MegaplanLauncher> remote_runs() const override { return launcher_; }
  std::shared_ptr<const dovek_tools::megareview::MegareviewLauncher> reviews() const override { return reviewer_; }

  const std::shared_ptr<RunSlot>& megaplan() const { return megaplan_; }
  const std::shared_ptr<RunSlot>& megareview() const { return megareview_; }

 private:
  std::shared_ptr<RunSlot> megaplan_;
  std::shared_ptr<RunSlot> megareview_;
  std::shared_ptr<const dovek_tools::megaplan::MegaplanLauncher> launcher_;
  std::shared_ptr<const dovek_tools::megareview::MegareviewLauncher> reviewer_;
};

// A one-line text as people see it: at most 500 characters, control characters (but tab) as
// spaces.
std::string bounded(std::string_view text);

// The task notification a finished run leaves in its session, at most 65536 bytes.
std::string notification_text(const std::string& task_id, CloudTaskKind kind, std::string_view result);

// The bearer token of the run's account, or the account-changed error when the stored login now
// belongs to another account.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> account_credential(const Shared& shared,
                                                                                       std::string account);

}  // namespace dovek_runtime::cloud_tasks
