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

std::chrono::steady_clock::time_point read_after_interval(std::chrono::steady_clock::time_point now) {
  return now + kModelReadInterval;
}

}  // namespace dovek_app_server::server
