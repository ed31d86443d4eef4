#pragma once

// The fixture of the dispatcher tests: a session's manager with a running fake server, a
// browser server that cannot start, and servers that are down, off or waiting for a login;
// compiled once so that each test source instantiates only what its own tests use.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/dispatcher.h"
#include "dovek-tools/approval.h"
#include "testing/temp_home.h"

namespace dovek_mcp::dispatcher_testing {

// Answers browser origin requests from `answers`, denying once they run out, and notes each
// origin it was asked about with its reason.
class ScriptedPrompter : public dovek_tools::approval::ApprovalPrompter {
 public:
  mutable std::deque<dovek_execution_contracts::outcome::ApprovalDecision> answers;
  mutable std::vector<std::string> asked;
  std::optional<std::string> denial_message(const dovek_tools::approval::ApprovalRequest& r) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      dovek_tools::approval::ApprovalRequest r, dovek_execution_contracts::cancel::CancelToken) const override;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest();
  ~DispatcherTest() override;
  void SetUp() override;
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  dovek_execution_contracts::outcome::ToolOutcome call(std::string name,
                                                       dovek_formats::json::Value args = dovek_formats::json::Value(),
                                                       dovek_execution_contracts::cancel::CancelToken cancel = {});

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir work_, state_;
  std::shared_ptr<const manager::McpManager> manager_;
  std::shared_ptr<ScriptedPrompter> prompter_;
  std::unique_ptr<dispatcher::McpDispatcher> dispatcher_;
  std::vector<std::string> chunks_;
};

}  // namespace dovek_mcp::dispatcher_testing
