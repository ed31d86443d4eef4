#pragma once

// The browser page where the user connects outside services to the Velmora account.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "dovek-tools/service_connection.h"

namespace dovek_config {
struct Config;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}

namespace dovek_runtime::plugins::management::connection_ui {

struct ConnectionUrlError {
  enum class Kind : uint8_t { NotConfigured, Invalid, InsecureScheme, Credentials };
  Kind kind = Kind::NotConfigured;
  std::string parser_error;  // for Invalid

  std::string display() const;
  friend bool operator==(const ConnectionUrlError&, const ConnectionUrlError&) = default;
};

// `integrations.connections_url` when set, else the built-in page for the built-in managed-agents
// service; it must be https (or http to this machine) and carry no credentials.
[[nodiscard]] std::expected<std::string, ConnectionUrlError> connections_url(const dovek_config::Config& config);

// The sign-in prompt as an approval request that carries the account-management link.
class ApprovalConnectionUi final : public dovek_tools::service_connection::ServiceConnectionUi {
 public:
  ApprovalConnectionUi(std::shared_ptr<const dovek_config::Config> config,
                       std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter)
      : config_(std::move(config)), prompter_(std::move(prompter)) {}
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> wait_for_cancel(
      dovek_tools::service_connection::ServiceConnection connection,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;

 private:
  std::shared_ptr<const dovek_config::Config> config_;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter_;
};

}  // namespace dovek_runtime::plugins::management::connection_ui
