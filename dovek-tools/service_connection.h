#pragma once

// The prompt that asks a person to connect an account of an outside service in the browser.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::service_connection {

struct ServiceConnection {
  std::string service_id;
  std::string name;  // the service's display name
  std::string reason;
  std::optional<std::string> sign_in_url;  // set in the sign-in prompt only
};

class ServiceConnectionUi {
 public:
  virtual ~ServiceConnectionUi() = default;
  // Shows the sign-in prompt and completes when the person closes it (or the token fires).
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> wait_for_cancel(
      ServiceConnection connection, dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
};

}  // namespace dovek_tools::service_connection
