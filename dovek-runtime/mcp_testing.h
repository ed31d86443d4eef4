#pragma once

// The fixture of the session MCP tests: discovery from a config.toml text with the fake MCP
// server, and calls through the session's composite dispatch; compiled once for the test
// sources that share it.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/mcp.h"
#include "dovek-tools/approval.h"
#include "testing/temp_home.h"

namespace dovek_tools::registry {
class ToolRegistry;
}

namespace dovek_runtime::mcp_testing {

// Approves every browser origin and notes each one.
class CountingPrompter : public dovek_tools::approval::ApprovalPrompter {
 public:
  mutable std::vector<std::string> asked;
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      dovek_tools::approval::ApprovalRequest r, dovek_execution_contracts::cancel::CancelToken) const override;
};

// A config.toml entry for the fake MCP server in this mode.
std::string fake_server_entry(std::string_view name, std::string_view mode, std::string_view extra = "");

class SessionMcpTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::expected<std::shared_ptr<const dovek_mcp::manager::McpManager>, Error> discover(std::string toml);
  dovek_config::paths::Paths paths() const;
  dovek_execution_contracts::outcome::ToolOutcome call(const composite::CompositeDispatch& d, std::string name,
                                                       std::string args);
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  std::shared_ptr<const dovek_tools::registry::ToolRegistry> registry();

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_, work_;
};

}  // namespace dovek_runtime::mcp_testing
