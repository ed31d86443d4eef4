#pragma once

// A stand-in for the chat program behind the interface, for tests: the absent answer to each
// request.

#include "async/awaitable.h"
#include "dovek-chat/app/host_dispatcher.h"

namespace dovek_tui::app::testing_host {

class FakeHost : public host_dispatcher::HostDispatcher {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<status::StatusSnapshot>, std::string>> status_snapshot()
      const override {
    co_return std::optional<status::StatusSnapshot>{};
  }
  void set_foreground_model(const dovek_client::settings::SessionSettings&) const override {}
};

}  // namespace dovek_tui::app::testing_host
