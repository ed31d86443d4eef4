#pragma once

// The error of remote control; every message is a complete text for the user.

#include <cstdint>
#include <string>

namespace dovek_remote {

class Error {
 public:
  enum class Kind : uint8_t {
    Rejected,     // the relay refused the request
    Removed,      // the relay no longer knows this machine
    SignIn,       // this machine's sign-in is missing or cannot be used
    Unavailable,  // the relay or the sign-in service could not be reached; later may succeed
    Failed,       // a complete sentence of its own (invalid settings and the like)
    Settings,     // reading or writing the settings failed; `message` is the I/O error's text
  };

  [[nodiscard]] static Error rejected(std::string message) { return Error(Kind::Rejected, std::move(message)); }
  [[nodiscard]] static Error removed(std::string message) { return Error(Kind::Removed, std::move(message)); }
  [[nodiscard]] static Error sign_in(std::string message) { return Error(Kind::SignIn, std::move(message)); }
  [[nodiscard]] static Error unavailable(std::string message) { return Error(Kind::Unavailable, std::move(message)); }

  [[nodiscard]] static Error failed(std::string message) { return Error(Kind::Failed, std::move(message)); }
  [[nodiscard]] static Error settings(std::string io_error) { return Error(Kind::Settings, std::move(io_error)); }

  // A gRPC status of the relay: the codes that say the request itself was refused give Rejected,
  // every other is "Could not reach the relay ({message})."
  [[nodiscard]] static Error from_status(uint32_t code, const std::string& message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace dovek_remote
