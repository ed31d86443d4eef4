#pragma once

// The one error of the managed-agents client, shared by its operations and their callers.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "http/client.h"

namespace dovek_agents_client::error {

class AgentsError {
 public:
  struct Http {
    dovek_http::Error error;  // also carries bodies that do not decode as the expected shape
  };
  struct TokenExpired {};
  struct ApiUrlRedirect {
    std::optional<std::string> suggested_api_url;
  };
  struct Api {
    uint16_t status = 0;
    std::string message;
  };
  using Variant = std::variant<Http, TokenExpired, ApiUrlRedirect, Api>;

  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, AgentsError> && std::is_constructible_v<Variant, V>) AgentsError(V v)
      : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  bool is_token_expired() const { return std::holds_alternative<TokenExpired>(v_); }

  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace dovek_agents_client::error
