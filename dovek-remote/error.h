#pragma once

// The error of remote control. Only the forms that reading the settings gives so far.

#include <string>

namespace dovek_remote {

class Error {
 public:
  enum class Kind : uint8_t {
    Failed,    // a complete sentence of its own (invalid settings and the like)
    Settings,  // reading or writing the settings failed; `message` is the I/O error's text
  };

  [[nodiscard]] static Error failed(std::string message) { return Error(Kind::Failed, std::move(message)); }
  [[nodiscard]] static Error settings(std::string io_error) { return Error(Kind::Settings, std::move(io_error)); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace dovek_remote
