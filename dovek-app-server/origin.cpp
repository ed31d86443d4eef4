#include "dovek-app-server/origin.h"

#include <atomic>
#include <utility>

namespace dovek_app_server::server {

// The text is only ever read whole or replaced whole: each holder loads the current copy.
struct ServerName::Cell {
  std::atomic<std::shared_ptr<const std::string>> text;
};

ServerName ServerName::from(std::string_view text) {
  ServerName name;
  name.cell_ = std::make_shared<Cell>();
  name.cell_->text.store(std::make_shared<const std::string>(text));
  return name;
}

std::string ServerName::get() const {
  if (!cell_) return {};
  return *cell_->text.load();
}

void ServerName::set(std::string_view text) const {
  if (!cell_) return;
  cell_->text.store(std::make_shared<const std::string>(text));
}

// The reads fall on one grid of the interval: a stream read on time asks for the next tick of a
// timer that keeps ticking, and one read late is read again at the next tick, not a whole
// interval after its late read.
std::chrono::steady_clock::time_point read_after_interval(std::chrono::steady_clock::time_point now) {
  const auto since = now.time_since_epoch();
  return std::chrono::steady_clock::time_point(since - since % kModelReadInterval + kModelReadInterval);
}

}  // namespace dovek_app_server::server
