#pragma once

// An agent runtime for tests: answers each operation with what the test put there and keeps
// the requests it was given.

#include <string>
#include <vector>

#include "async/awaitable.h"
#include "dovek-tools/service/agents.h"
#include "dovek-tools/service/agents/args.h"

namespace dovek_tools::agents::agents_testing {

class FakeAgentRuntime final : public AgentRuntime {
 public:
  explicit FakeAgentRuntime(bool scoped = false) : scoped_(scoped) {}
  bool is_scoped() const override { return scoped_; }
  AgentResult<AgentSnapshot> spawn(tools::SpawnAgentArgs request, CancelToken) const override {
    spawns.push_back(std::move(request));
    co_return snapshot;
  }
  AgentResult<AgentMessage> send_message(tools::AgentMessageArgs request, CancelToken) const override {
    messages.push_back(std::move(request));
    co_return sent;
  }
  AgentResult<AgentSnapshot> followup_task(tools::AgentMessageArgs request, CancelToken) const override {
    followups.push_back(std::move(request));
    co_return snapshot;
  }
  AgentResult<AgentWaitResult> wait(AgentWaitRequest request, CancelToken) const override {
    waits.push_back(std::move(request));
    co_return waited;
  }
  AgentResult<AgentSnapshot> interrupt(std::string target, CancelToken) const override {
    interrupts.push_back(std::move(target));
    co_return snapshot;
  }
  AgentResult<std::vector<AgentSnapshot>> list() const override {
    ++lists;
    co_return listed;
  }

  std::expected<AgentSnapshot, std::string> snapshot = std::unexpected(std::string("no snapshot"));
  std::expected<AgentMessage, std::string> sent = std::unexpected(std::string("no message"));
  std::expected<AgentWaitResult, std::string> waited = std::unexpected(std::string("no wait"));
  std::expected<std::vector<AgentSnapshot>, std::string> listed = std::vector<AgentSnapshot>{};

  mutable std::vector<tools::SpawnAgentArgs> spawns;
  mutable std::vector<tools::AgentMessageArgs> messages, followups;
  mutable std::vector<AgentWaitRequest> waits;
  mutable std::vector<std::string> interrupts;
  mutable int lists = 0;

 private:
  bool scoped_;
};

}  // namespace dovek_tools::agents::agents_testing
