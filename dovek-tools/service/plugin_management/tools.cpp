/*
 * Implements the plugin and service connection tools over one shared PluginManagement.
 * plugin_tool() gathers service, cancel token and definition in a Base and moves it into the
 * chosen tool. When called, a tool first tests the service pointer, then passes its arguments and
 * the token to the service and lets answered() turn the pending answer into text or a
 * PluginToolError.
 */
#include "dovek-tools/service/plugin_management/tools.h"

#include <expected>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "dovek-tools/service/plugin_management/definition.h"
#include "dovek-tools/service/service_connection/definition.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::plugin_management {

std::string answer_text(const dovek_formats::json::Value& value) {
  if (value.is_string()) return value.as_string();
  return value.dump();
}

namespace {

using dovek_execution_contracts::cancel::CancelToken;
using mirel_core::completion::request::ToolDefinition;
using Result = std::expected<std::string, PluginToolError>;

// A normal result, not an error: the model reads compact JSON with the message and the status
// "approval_required".
Result approval_required(std::string_view message) {
  return answer_text(dovek_formats::json::Object{{"message", std::string(message)}, {"status", "approval_required"}});
}

// Takes the pending call by value, so it lives in this coroutine's frame until the answer is
// there.
dovek_async::Async<Result> answered(dovek_async::Async<ToolAnswer> pending) {
  auto answer = co_await std::move(pending);
  if (!answer) co_return std::unexpected(PluginToolError{std::move(answer.error())});
  co_return answer_text(*answer);
}

// The derived tools add no data members or constructors and so stay aggregates, which lets
// plugin_tool() initialize them from a Base in braces.
struct Base {
  std::shared_ptr<const PluginManagement> service;
  CancelToken cancel;
  ToolDefinition def;
  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
};

struct ListAvailableTool : Base {
  static constexpr std::string_view kName = "list_available_plugins_to_install";
  using Args = ListPluginsArgs;
  using Output = std::string;
  using Error = PluginToolError;

  [[nodiscard]] dovek_async::Async<Result> call(Args args) const {
    // A null service is an error here, whereas the two request tools answer with
    // approval_required.
    if (!service) co_return std::unexpected(Error{std::string(kDiscoveryNeedsSignIn)});
    // A missing query reaches the service as an empty one, so both mean browsing.
    auto searching = answered(service->search(args.query.value_or(""), cancel));
    co_return co_await std::move(searching);
  }
};

struct RequestInstallTool : Base {
  static constexpr std::string_view kName = "request_plugin_install";
  using Args = RequestPluginInstallArgs;
  using Output = std::string;
  using Error = PluginToolError;

  [[nodiscard]] dovek_async::Async<Result> call(Args args) const {
    // Tested before the arguments are moved out, and no request is started.
    if (!service) co_return approval_required(kInstallNeedsChat);
    auto requesting = answered(
        service->request_install(std::move(args.plugin_id), std::move(args.revision), std::move(args.reason), cancel));
    co_return co_await std::move(requesting);
  }
};

struct RequestConnectionTool : Base {
  static constexpr std::string_view kName = "request_service_connection";
  using Args = service_connection::RequestServiceConnectionArgs;
  using Output = std::string;
  using Error = PluginToolError;

  [[nodiscard]] dovek_async::Async<Result> call(Args args) const {
    if (!service) co_return approval_required(kConnectionNeedsChat);
    auto requesting = answered(service->request_connection(std::move(args.service_id), std::move(args.reason), cancel));
    co_return co_await std::move(requesting);
  }
};

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> plugin_tool(PluginTool tool,
                                                             std::shared_ptr<const PluginManagement> service,
                                                             CancelToken cancel, ToolDefinition definition) {
  // Moved from in exactly one branch below, so the single Base is enough.
  Base base{std::move(service), std::move(cancel), std::move(definition)};
  switch (tool) {
    case PluginTool::ListAvailable:
      return std::make_shared<mirel_core::tool::ToolAdapter<ListAvailableTool>>(ListAvailableTool{std::move(base)});
    case PluginTool::RequestInstall:
      return std::make_shared<mirel_core::tool::ToolAdapter<RequestInstallTool>>(RequestInstallTool{std::move(base)});
    case PluginTool::RequestConnection:
      // Leaves for the final return, which gives every path a result.
      break;
  }
  return std::make_shared<mirel_core::tool::ToolAdapter<RequestConnectionTool>>(RequestConnectionTool{std::move(base)});
}

}  // namespace dovek_tools::plugin_management
