#pragma once

// What a turn started from a connection needs of the server and of that connection.

#include <memory>
#include <string>

#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/live/turn_task.h"

namespace dovek_app_server::api {

class AppServer;

live::TurnHost turn_host(const AppServer& app);

// The connection as the session a request goes to asks it; it outlives the request.
class Requester final : public backend::Requester {
 public:
  explicit Requester(const AppServer& app) : app_(app) {}
  live::TurnHost turn_host() const override;
  std::shared_ptr<const live::ImportClaims> turn_claims() const override;
  bool external_interactive() const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> check_account(
      std::string account) const override;

 private:
  const AppServer& app_;
};

}  // namespace dovek_app_server::api
