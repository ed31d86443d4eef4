#pragma once

// The computer-use services of a session's browser as the server's own code calls them, and the
// login request a browser tool call captured.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"

namespace dovek_app_server::live::browser_action {

// The login request a tool call of the browser captured; at most one at a time.
struct LoginRequest {
  std::string source_call_id;
  std::string origin;    // of the page
  std::string document;  // the runtime's reference to the page
};

// The computer-use services of one session's browser.
class ComputerUse {
 public:
  virtual ~ComputerUse() = default;
  // The captured request, when there is one (read under the services' own lock).
  virtual std::optional<LoginRequest> login_request() const = 0;
  // Runs one tool call of the runtime with JSON `arguments`: its JSON result, or its failure.
  // Dropping the wait must leave the runtime sound.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::string, std::string>> call(
      std::string tool, std::string arguments) const = 0;
  // Completes once the computer-use session has ended.
  [[nodiscard]] virtual dovek_async::Async<void> stopped() const = 0;
};

}  // namespace dovek_app_server::live::browser_action
