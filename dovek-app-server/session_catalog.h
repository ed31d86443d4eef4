#pragma once

// One page of a state folder's saved-session list for an account, read without a server; every
// failure is the one catalog error. Blocking.

#include <expected>
#include <optional>
#include <string>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::session_catalog {

inline constexpr const char* kCatalogError = "Unable to read the local session catalog";

struct CatalogError {
  std::string message() const { return kCatalogError; }
};

struct CatalogRequest {
  std::string root;  // the state folder
  std::string account;
  std::optional<std::string> cursor;
};

[[nodiscard]] std::expected<dovek_protocol::v1::SessionListResponse, CatalogError> read(const CatalogRequest& request);

}  // namespace dovek_app_server::session_catalog
