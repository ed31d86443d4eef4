#pragma once

// The one error of the plugin package library: reading and checking a package (its manifest,
// paths, skill directories, icon and provenance) fails with one of these values. Texts are fixed;
// nothing taken from a package ever reaches them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/io_error.h"

namespace dovek_formats {
struct ReadError;
}

namespace velmora_plugins::error {

class Error {
 public:
  enum class Kind : uint8_t {
    Json,
    Invalid,
    Io,
    UnsupportedFile,
    ResourceLimit,
    Import,
    Git,
    GitTimeout,
    RevisionConflict,
  };

  // Only the position of a JSON fault is kept; the reader's description is dropped.
  [[nodiscard]] static Error json(uint32_t line, uint32_t column);
  [[nodiscard]] static Error from_read_error(const dovek_formats::ReadError& e);
  // `field` and `reason` are the program's own fixed texts, never built from input.
  [[nodiscard]] static Error invalid(std::string_view field, std::string_view reason);
  [[nodiscard]] static Error io(dovek_fs::io::IoError cause);
  [[nodiscard]] static Error unsupported_file() { return Error(Kind::UnsupportedFile); }
  [[nodiscard]] static Error resource_limit() { return Error(Kind::ResourceLimit); }
  [[nodiscard]] static Error import(std::string_view text);
  [[nodiscard]] static Error git() { return Error(Kind::Git); }
  [[nodiscard]] static Error git_timeout() { return Error(Kind::GitTimeout); }
  [[nodiscard]] static Error revision_conflict() { return Error(Kind::RevisionConflict); }

  Kind kind() const { return kind_; }
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }
  std::string_view field() const { return field_; }
  // The reason of Invalid, the text of Import.
  std::string_view reason() const { return reason_; }
  // The underlying error of Io; none for every other kind. Never part of the display text.
  const std::optional<dovek_fs::io::IoError>& source() const { return source_; }

  // The text for people.
  std::string to_string() const;
  // The variant and its payload, for logs and test failures.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint32_t line_ = 0, column_ = 0;
  std::string_view field_, reason_;
  std::optional<dovek_fs::io::IoError> source_;
};

}  // namespace velmora_plugins::error
