#pragma once

// The one error of the managed NORV toolchain: its store, manifest, installation, host and the
// running of NORV. Its text is what the user reads.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fs/io_error.h"

namespace dovek_toolchain {

class Error {
 public:
  struct BundleMissing {};
  struct CredentialsUnavailable {};
  struct Absent {};
  struct Unsupported {};
  // A verification check refused something; the label names the check and is a fixed text.
  struct Invalid {
    std::string_view label;
  };
  struct Cancelled {};
  struct Busy {};
  struct Probe {};
  struct Io {
    dovek_fs::io::IoError error;
  };
  // The JSON reader's message, with its line and column when it has them.
  struct Json {
    std::string message;
  };
  // The HTTP client's error, kept for diagnostics only.
  struct Download {
    std::string detail;
  };
  struct Recovery {
    std::filesystem::path path;
  };
  // The background job's failure, kept for diagnostics only.
  struct Worker {
    std::string detail;
  };
  using Value = std::variant<BundleMissing, CredentialsUnavailable, Absent, Unsupported, Invalid, Cancelled, Busy,
                             Probe, Io, Json, Download, Recovery, Worker>;

  template <class V>
  requires std::is_constructible_v<Value, V> Error(V v) : value(std::move(v)) {}  // NOLINT: every variant is an error
  [[nodiscard]] static Error invalid(std::string_view label) { return Error(Invalid{label}); }
  [[nodiscard]] static Error io(dovek_fs::io::IoError e) { return Error(Io{std::move(e)}); }
  [[nodiscard]] static Error last_os_error() { return io(dovek_fs::io::IoError::last_os_error()); }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The label of an `Invalid`, else empty.
  std::string_view label() const;

  // The text for people.
  std::string to_string() const;
  // The variant's name and payload, for logs.
  std::string debug() const;

  Value value;
};

}  // namespace dovek_toolchain
