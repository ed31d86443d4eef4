#pragma once

// What the tests of cloud runs share: a host that records what the runs tell it and answers the
// consent question, a fence, a session's two slots over a fake service, and git repositories in
// temporary directories.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "dovek-runtime/cloud_tasks/slot.h"
#include "dovek-runtime/credentials_testing.h"
#include "testing/fake_agents_service.h"
#include "testing/temp_home.h"

namespace dovek_runtime::cloud_tasks::runs_testing {

class RecordingHost final : public CloudTaskHost {
 public:
  std::optional<std::string> origin() const override { return "session-1"; }
  void changed(CloudTaskChange change) override;
  void completed(std::string origin, CloudTaskCompletion completion) override;
  [[nodiscard]] dovek_async::Async<bool> approve(ApprovalAsk ask, CancelToken cancel) override;

  // Waits (up to a minute) for the first completion, or for a status line that contains `text`.
  std::optional<CloudTaskCompletion> wait_completed();
  bool wait_status(const std::string& text);
  std::vector<CloudTaskChange> changes() const;
  std::vector<ApprovalAsk> asks() const;

  bool answer = true;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CloudTaskChange> changes_;
  std::vector<CloudTaskCompletion> completions_;
  std::vector<ApprovalAsk> asks_;
};

class OneAccount final : public AccountFence {
 public:
  std::optional<FencedAccount> current() const override { return FencedAccount{"acct", 0}; }
  bool is_current(const std::string& a, uint64_t token) const override { return a == "acct" && token == 0; }
};

// A session's runs over `service`, working in `cwd`.
struct Session {
  Session(const std::string& base_url, std::filesystem::path cwd, std::filesystem::path artifacts);

  dovek_async::Runtime rt{2, 2};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<test_support::ScriptedCredentials> credentials =
      std::make_shared<test_support::ScriptedCredentials>("acct");
  std::shared_ptr<SessionRuns> runs;
};

// The output of a shell command run in `dir`, trailing newlines removed; a failure fails the test.
std::string sh(const std::filesystem::path& dir, const std::string& command);
// A repository in `dir` with one commit of `files` (path, content).
void make_repo(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files);
// The branches of a bundle's bytes, as "git bundle list-heads" gives their names.
std::string bundle_heads(const std::filesystem::path& scratch, const std::string& bundle);

}  // namespace dovek_runtime::cloud_tasks::runs_testing
