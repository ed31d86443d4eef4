#include "dovek-app-server/session_catalog.h"

#include "config/paths.h"
#include "dovek-app-server/session_list.h"

namespace dovek_app_server::session_catalog {

constexpr size_t kMaxAccountBytes = 4096;

std::expected<dovek_protocol::v1::SessionListResponse, CatalogError> read(const CatalogRequest& request) {
  if (request.account.empty() || request.account.size() > kMaxAccountBytes) return std::unexpected(CatalogError{});
  auto paths = dovek_config::paths::Paths::from_root(request.root);
  if (!paths) return std::unexpected(CatalogError{});
  auto page = session_list::list_sessions(*paths, request.account, /*interactive=*/false, request.cursor);
  if (!page) return std::unexpected(CatalogError{});
  return std::move(*page);
}

}  // namespace dovek_app_server::session_catalog
