/*
 * Separates a search credential that is unavailable, with a message, from a request that was
 * cancelled.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace dovek_tools::search_api {

struct SearchCredentialError {
  struct Unavailable {
    std::string message;
  };
  struct Cancelled {};
  std::variant<Unavailable, Cancelled> value;
};

}  // namespace dovek_tools::search_api
