#include "dovek-app-server/origin.h"

#include <shared_mutex>
#include <utility>

namespace dovek_app_server::server {

struct ServerName::Cell {
  mutable std::shared_mutex mu;
  std::string text;
};

ServerName ServerName::from(std::string_view text) {
  ServerName name;
  name.cell_ = std::make_shared<Cell>();
  name.cell_->text = std::string(text);
  return name;
}

std::string ServerName::get() const {
  if (!cell_) return {};
  std::shared_lock lock(cell_->mu);
  return cell_->text;
}

void ServerName::set(std::string_view text) const {
  if (!cell_) return;
  std::unique_lock lock(cell_->mu);
  cell_->text = std::string(text);
}

}  // namespace dovek_app_server::server
