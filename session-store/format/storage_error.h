#pragma once

// The error of the store's files: every reader and writer of transcripts, overlays, spool files
// and sidecars reports it.

#include <cstdint>
#include <string>
#include <variant>

#include "fs/io_error.h"

namespace dovek_formats {
struct ReadError;
struct WriteError;
}  // namespace dovek_formats

namespace dovek_session_store::format {

// A JSON reading or writing failure: its message and, for a text read, where it stood (line 0
// when there is no position).
struct JsonError {
  std::string message;
  uint32_t line = 0, column = 0;

  [[nodiscard]] static JsonError from(const dovek_formats::ReadError& e);
  [[nodiscard]] static JsonError from(const dovek_formats::WriteError& e);
  // The message, with " at line L column C" when the line is not 0.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

class StorageError {
 public:
  struct NotFound {
    std::string what;
  };
  struct Ambiguous {
    uint64_t count;
  };
  struct MalformedHeader {
    std::string what;
  };
  struct PrefixTooShort {
    uint64_t min, got;
  };
  using Variant = std::variant<dovek_fs::io::IoError, JsonError, NotFound, Ambiguous, MalformedHeader, PrefixTooShort>;

  StorageError(dovek_fs::io::IoError e);  // NOLINT: I/O errors pass through as they are
  StorageError(JsonError e);              // NOLINT
  [[nodiscard]] static StorageError not_found(std::string what) {
    return StorageError(Variant(NotFound{std::move(what)}));
  }
  [[nodiscard]] static StorageError ambiguous(uint64_t count) { return StorageError(Variant(Ambiguous{count})); }
  [[nodiscard]] static StorageError malformed_header(std::string what) {
    return StorageError(Variant(MalformedHeader{std::move(what)}));
  }
  [[nodiscard]] static StorageError prefix_too_short(uint64_t min, uint64_t got) {
    return StorageError(Variant(PrefixTooShort{min, got}));
  }
  // An I/O error of kind invalid data with this message.
  [[nodiscard]] static StorageError invalid_data(std::string message) {
    return dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, std::move(message));
  }

  // Copies and moves are compiled once, in the .cpp: inline, each user would instantiate them
  // for every case of the variant.
  StorageError(const StorageError&);
  StorageError(StorageError&&) noexcept;
  StorageError& operator=(const StorageError&);
  StorageError& operator=(StorageError&&) noexcept;
  ~StorageError();

  const Variant& variant() const { return v_; }
  const dovek_fs::io::IoError* io() const { return std::get_if<dovek_fs::io::IoError>(&v_); }
  const JsonError* json() const { return std::get_if<JsonError>(&v_); }
  bool is_malformed_header() const { return std::holds_alternative<MalformedHeader>(v_); }

  std::string message() const;

 private:
  explicit StorageError(Variant v);
  Variant v_;
};

}  // namespace dovek_session_store::format
