#pragma once

// A session's computer-use services as the server uses them: the login a `js` call captured, for
// the turn sink to offer to the viewers and for the fill to use, and the runtime's own calls.

#include <memory>

#include "dovek-app-server/live/computer_use.h"
#include "dovek-app-server/live/turn_sink.h"

namespace dovek_desktop {
class DesktopServices;
}

namespace dovek_app_server::live {

class DesktopBridge final : public browser_action::ComputerUse, public LoginCaptures {
 public:
  explicit DesktopBridge(std::shared_ptr<const dovek_desktop::DesktopServices> desktop)
      : desktop_(std::move(desktop)) {}

  std::optional<browser_action::LoginRequest> login_request() const override;
  std::optional<dovek_protocol::v1::BrowserLoginRequest> login_request(std::string_view call_id) const override;
  // The call's result as JSON: its structured content when it has one, else its text.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> call(std::string tool,
                                                                                 std::string arguments) const override;
  [[nodiscard]] dovek_async::Async<void> stopped() const override;

 private:
  std::shared_ptr<const dovek_desktop::DesktopServices> desktop_;
};

}  // namespace dovek_app_server::live
