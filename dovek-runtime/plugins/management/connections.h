#pragma once

// An account connection the model asks for: the service is found in the organization's managed
// connections, a person approves, a sign-in prompt links to the account-management page, and the
// list is watched until the service shows as connected, the person closes the prompt, or 10
// minutes pass. The program never handles the service's own credentials.

#include <chrono>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "dovek-runtime/error.h"
#include "dovek-tools/plugin_management.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_tools::service_connection {
class ServiceConnectionUi;
}

namespace dovek_runtime::plugins::management::connections {

inline constexpr std::string_view kConnectionUnavailable =
    "Service connection is unavailable. Check Velmora login and /plugins; no connection status was confirmed.";

struct Inputs {
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_tools::service_connection::ServiceConnectionUi> connection_ui;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
  std::string managed_agents_url;
  dovek_async::Executor blocking;
  // How often the list is read while the prompt is open, and how long it is watched.
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds time_limit{600'000};
};

// A result object or an error text.
[[nodiscard]] dovek_async::Async<dovek_tools::plugin_management::ToolAnswer> request_connection(
    Inputs inputs, std::string service_id, std::string reason, dovek_execution_contracts::cancel::CancelToken cancel);

// Logs the error ("service connection unavailable") and gives the one fixed sentence.
std::string connection_error(const Error& error);

// Whether the id reads as one from discovery: parts of a-z, 0-9 and "-" joined by single
// underscores, at most 64 bytes.
bool valid_service_id(std::string_view id);

}  // namespace dovek_runtime::plugins::management::connections
