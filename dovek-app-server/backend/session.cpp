#include "dovek-app-server/backend/session.h"

#include "async/awaitable.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/error.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend {

dovek_async::Async<std::shared_ptr<const Session>> Session::take_side() const { co_return nullptr; }

dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>>
Session::canvases_to_hand_over() const {
  co_return std::vector<canvas_recovery::OpenCanvas>{};
}

dovek_async::Async<std::expected<void, std::string>> Session::retire_previews() const {
  co_return std::expected<void, std::string>{};
}

dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> Session::work_besides_previews() const {
  auto op = keeps_loaded();
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::backend
