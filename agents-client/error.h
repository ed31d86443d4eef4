#pragma once

// The one error of the managed-agents client, shared by its operations and their callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // The event stream broke: its bytes were not UTF-8, a line could not be read, or the
  // transport failed.
  struct Stream {
    enum class Kind : uint8_t { Utf8, Parse, Transport };
    Kind kind = Kind::Transport;
    std::string detail;
  };
  struct ResultTooLarge {};
  struct InvalidResult {
    std::string json_error;  // the JSON reader's text with its position
  };
  struct ReceiptMismatch {};
  using Variant =
      std::variant<Http, TokenExpired, ApiUrlRedirect, Api, Stream, ResultTooLarge, InvalidResult, ReceiptMismatch>;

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
  // The text of the underlying cause: what the HTTP client error wraps, the stream's own error,
  // the JSON reader's error; none for the other variants.
  std::optional<std::string> source() const;
  // The variant's name, for the engine's error of the later variants.
  std::string_view kind_name() const;

 private:
  Variant v_;
};

}  // namespace dovek_agents_client::error
