#pragma once

// The tool source behind every MCP tool: definitions of the usable servers' tools, read-only and
// surface answers, browser-origin approval, and calls rendered for the model.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dovek-mcp/browser.h"
#include "dovek-mcp/client/error.h"
#include "execution-contracts/dispatch.h"

namespace dovek_tools::approval {
class ApprovalPrompter;
struct ApprovalRequest;
}  // namespace dovek_tools::approval

namespace dovek_mcp::manager {
class McpManager;
}
namespace dovek_tools::path_policy {
struct CredentialFence;
}

namespace dovek_mcp {

// "mcp__<server>__<tool>": split at the first "__" after the prefix.
std::optional<std::pair<std::string, std::string>> split_namespaced(std::string_view name);

}  // namespace dovek_mcp

namespace dovek_mcp::dispatcher {

using dovek_execution_contracts::dispatch::Value;
using dovek_execution_contracts::outcome::ToolOutcome;

inline constexpr dovek_execution_contracts::dispatch::ToolSurface kBrowserSurface = 1;

struct NothingPending {};
struct OriginsPending {
  std::vector<std::string> origins;
};
using BrowserAccess = std::variant<NothingPending, OriginsPending, browser::Refusal>;

std::string format_origins(const std::vector<std::string>& origins);
dovek_tools::approval::ApprovalRequest browser_origin_request(std::string tool, std::string server, std::string origin);

// Rendering of answers for the model.
std::string truncate_with_marker(std::string_view text, size_t limit, std::string_view label);
ToolOutcome render_result(const Value& result, bool browser);
ToolOutcome render_mcp_error(const client::error::McpError& e);
void stream_browser_outcome(const dovek_execution_contracts::progress::ToolChunkTx& chunks, bool browser,
                            const ToolOutcome& outcome);

class Images {
 public:
  // The placeholder of the admitted image, or why it was refused.
  [[nodiscard]] std::expected<std::string, std::string> push(std::string_view data, const std::string& mime_type);
  std::vector<dovek_execution_contracts::outcome::ToolImage> list;
  uint64_t total = 0;
};

class McpDispatcher : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  // `approvals`: the browser origins already allowed, shared with the dispatcher this one
  // replaces so that they survive a refresh of the manager; none starts an empty set.
  McpDispatcher(std::shared_ptr<const manager::McpManager> manager,
                std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
                std::shared_ptr<const dovek_tools::path_policy::CredentialFence> fence = nullptr,
                std::shared_ptr<browser::BrowserOriginApprovals> approvals = nullptr);

  // The fenced credential file named by a path argument ("path", "paths") of a browser tool
  // call, which the call may not hand to the browser. Blocking: each path is resolved in the file
  // system.
  std::optional<std::string> fenced_path(const Value& args) const;

  BrowserAccess pending_browser_access(const std::string& server, const std::string& tool, const Value& args) const;
  const browser::BrowserOriginApprovals& approvals() const { return *approvals_; }
  const std::shared_ptr<browser::BrowserOriginApprovals>& shared_approvals() const { return approvals_; }

  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override;
  bool is_read_only(std::string_view name) const override;
  bool is_read_only_call(std::string_view name, const Value& args) const override;
  // Plan mode lets only read-only calls through; a call that may change things runs alone.
  bool allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const override {
    return !plan_mode || is_read_only_call(name, args);
  }
  bool requires_exclusive_call(std::string_view name, const Value& args) const override {
    return !is_read_only_call(name, args);
  }
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view name) const override;
  std::optional<std::string> approval_denial_message(std::string_view name, const Value& args) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view call_id, std::string_view name, const Value& args,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;
  dovek_async::Async<ToolOutcome> dispatch(std::string_view call_id, std::string_view name, Value args,
                                           dovek_execution_contracts::cancel::CancelToken cancel,
                                           dovek_execution_contracts::progress::ToolChunkTx progress) const override;

 private:
  std::shared_ptr<const manager::McpManager> manager_;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter_;
  std::shared_ptr<browser::BrowserOriginApprovals> approvals_;
  std::shared_ptr<const dovek_tools::path_policy::CredentialFence> fence_;
};

}  // namespace dovek_mcp::dispatcher
