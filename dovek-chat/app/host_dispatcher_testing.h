#pragma once

// A stand-in for the chat program behind the interface, for tests: remote control that does not
// know its state and the absent answer to the rest.

#include "async/awaitable.h"
#include "dovek-chat/app/host_dispatcher.h"

namespace dovek_tui::app::testing_host {

class FakeHost : public host_dispatcher::HostDispatcher {
 public:
  dovek_async::Async<host_dispatcher::RemoteStatus> remote_control_status() const override {
    co_return host_dispatcher::RemoteStatus{};
  }
  dovek_async::Async<host_dispatcher::RemoteChange> change_remote_control(bool) const override {
    co_return host_dispatcher::RemoteChange{};
  }
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>> status_snapshot()
      const override {
    co_return std::optional<status::StatusSnapshot>{};
  }
  void set_foreground_model(const dovek_client::settings::SessionSettings&) const override {}
};

}  // namespace dovek_tui::app::testing_host
