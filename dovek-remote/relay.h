#pragma once

// The relay service's endpoint as the host reaches it: the address, checked once when the host
// is made.

#include <expected>
#include <string>
#include <string_view>

#include "dovek-remote/error.h"

namespace dovek_remote::relay {

class Relay {
 public:
  // An https address, or plain http to this machine only: the bearer credential travels on
  // every call. Anything else is "{address} is not a valid relay address".
  [[nodiscard]] static std::expected<Relay, Error> create(std::string_view address);

  const std::string& endpoint() const { return endpoint_; }

 private:
  explicit Relay(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string endpoint_;
};

}  // namespace dovek_remote::relay
