#pragma once

// The plugin management the plugin tools call: the search of the organization's admitted catalog,
// an installation a person approves, and an account connection a person makes in the browser.
// It keeps no state: every operation reads the catalog afresh.

#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "dovek-runtime/error.h"
#include "dovek-tools/plugin_management.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_config {
struct Config;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_tools::service_connection {
class ServiceConnectionUi;
}

namespace dovek_runtime::plugins::management {

using dovek_tools::plugin_management::ToolAnswer;

inline constexpr std::string_view kUnavailable =
    "Plugin management is unavailable. Check Velmora login and /plugins, then retry discovery.";

struct ManagementSettings {
  std::string managed_agents_url;  // configured (trimmed) or built in
  std::optional<std::string> organization;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_tools::service_connection::ServiceConnectionUi> connection_ui;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
  dovek_async::Executor blocking;  // where the service calls run
  // Tests only: the CA bundle the plugin service's TLS is checked against.
  std::optional<std::string> test_ca_file;
};

class PluginManagementService final : public dovek_tools::plugin_management::PluginManagement {
 public:
  explicit PluginManagementService(ManagementSettings settings) : s_(std::move(settings)) {}

  [[nodiscard]] dovek_async::Async<ToolAnswer> request_connection(
      std::string service_id, std::string reason, dovek_execution_contracts::cancel::CancelToken cancel) const override;
  [[nodiscard]] dovek_async::Async<ToolAnswer> search(
      std::string query, dovek_execution_contracts::cancel::CancelToken cancel) const override;
  [[nodiscard]] dovek_async::Async<ToolAnswer> request_install(
      std::string plugin_id, std::string revision, std::string reason,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;

  const ManagementSettings& settings() const { return s_; }

 private:
  ManagementSettings s_;
};

// The plugin management of one tool set: the configured managed-agents service and plugin
// organization, the session's credentials, its prompter, and a sign-in prompt through that
// prompter when a person can be shown one. None without credentials.
std::shared_ptr<const dovek_tools::plugin_management::PluginManagement> for_session(
    std::shared_ptr<const dovek_config::Config> config,
    std::shared_ptr<const credentials::CredentialProvider> credentials,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter, bool shows_prompts,
    dovek_async::Executor blocking);

// Logs the error ("plugin management unavailable") and gives the model the one fixed sentence.
std::string tool_error(const Error& error);

// The object the model gets for the Install call's result.
dovek_formats::json::Value install_outcome(
    const std::expected<dovek_plugins_protocol::v1::Installation, PluginError>& result,
    const std::string& organization_id, const std::string& plugin_id, const std::string& revision,
    int64_t expected_generation);

}  // namespace dovek_runtime::plugins::management
