#pragma once

// The error of every configuration operation. Its texts are shown to people as they stand; for a
// broken config.toml that text is a multi-line report that quotes the faulty line.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "formats/errors.h"
#include "fs/io_error.h"

namespace dovek_config::error {

class ConfigError {
 public:
  // Shown as "config error: {text}".
  struct Message {
    std::string text;
  };
  // Shown as "invalid config value for `{key}`: {message}".
  struct InvalidValue {
    std::string key;
    std::string message;
  };
  // Shown as the I/O error's own text.
  struct Io {
    dovek_fs::io::IoError error;
  };
  // Shown as the JSON reader's own text ("{problem} at line L column C").
  struct Json {
    dovek_formats::ReadError error;
  };
  // A fault in config.toml: the reader's message, the dotted key path it concerns, the byte span
  // of the offending text and the text itself, so that the report can quote the line.
  struct Toml {
    std::string message;
    std::vector<std::string> keys;
    std::optional<std::pair<uint32_t, uint32_t>> span;  // [begin, end) in `source`
    std::shared_ptr<const std::string> source;
  };
  // Shown as the writer's message alone.
  struct TomlWrite {
    std::string message;
  };

  using Variant = std::variant<Message, InvalidValue, Io, Json, Toml, TomlWrite>;

  ConfigError(Message v);       // NOLINT(google-explicit-constructor)
  ConfigError(InvalidValue v);  // NOLINT(google-explicit-constructor)
  ConfigError(Io v);            // NOLINT(google-explicit-constructor)
  ConfigError(Json v);          // NOLINT(google-explicit-constructor)
  ConfigError(Toml v);          // NOLINT(google-explicit-constructor)
  ConfigError(TomlWrite v);     // NOLINT(google-explicit-constructor)

  [[nodiscard]] static ConfigError message(std::string text) { return Message{std::move(text)}; }
  [[nodiscard]] static ConfigError invalid_value(std::string key, std::string message) {
    return InvalidValue{std::move(key), std::move(message)};
  }
  [[nodiscard]] static ConfigError io(dovek_fs::io::IoError e) { return Io{std::move(e)}; }
  [[nodiscard]] static ConfigError json(dovek_formats::ReadError e) { return Json{std::move(e)}; }
  [[nodiscard]] static ConfigError toml_write(std::string message) { return TomlWrite{std::move(message)}; }

  // Copies and moves are compiled once, in the .cpp: inline, each user would instantiate them
  // for every case of the variant.
  ConfigError(const ConfigError&);
  ConfigError(ConfigError&&) noexcept;
  ConfigError& operator=(const ConfigError&);
  ConfigError& operator=(ConfigError&&) noexcept;
  ~ConfigError();

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The displayed text.
  std::string to_string() const;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const ConfigError& e) { return os << e.to_string(); }

// The report of a config.toml fault: "TOML parse error at line L, column C", the quoted line with
// carets under the span, then the message; without a span the message and "in `keys`".
std::string toml_report(const ConfigError::Toml& e);

}  // namespace dovek_config::error

namespace dovek_config {
using error::ConfigError;
}
