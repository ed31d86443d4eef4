// The session MCP fixture's prompter, calls through the composite dispatch and tool registry,
// compiled apart from discovery, which alone needs the config reader.

#include "dovek-runtime/mcp_testing.h"

#include "dovek-mcp/client/messages.h"
#include "dovek-tools/registry.h"

namespace dovek_runtime::mcp_testing {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_tools::approval::ApprovalRequest;

// Approves whatever it is asked and records the origin in the order asked, so that tests can count
// the questions. std::get throws for a request that is not about a browser origin.
dovek_async::Async<ApprovalDecision> CountingPrompter::approve(ApprovalRequest r, CancelToken) const {
  asked.push_back(std::get<ApprovalRequest::BrowserOrigin>(r.value).origin);
  co_return ApprovalDecision::Approve;
}

// Takes the two steps a tool call needs, approval and then dispatch, under the same call id. The
// parsed arguments serve both, so they are moved only into the second; `rx` stays in scope so that
// the channel keeps its receiving end while the tool runs.
ToolOutcome SessionMcpTest::call(const composite::CompositeDispatch& d, std::string name, std::string args) {
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto v = dovek_mcp::client::parse_json(args).value();
  if (run(d.approve("c", name, v, {})) != ApprovalDecision::Approve) return ToolOutcome::error("denied");
  return run(d.dispatch("c", name, std::move(v), {}, tx));
}

std::shared_ptr<const dovek_tools::registry::ToolRegistry> SessionMcpTest::registry() {
  auto ctx = std::make_shared<dovek_tools::registry::ToolContext>();
  ctx->workspace_root = work_.path();
  ctx->state_root = state_.path();
  return std::make_shared<const dovek_tools::registry::ToolRegistry>(ctx);
}

}  // namespace dovek_runtime::mcp_testing
