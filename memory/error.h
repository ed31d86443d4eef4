#pragma once

// The one error of every memory operation. Its texts are short lower-case sentences shown as they
// stand to the model, to people and in logs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "formats/errors.h"
#include "fs/io_error.h"
#include "memory/scope.h"

namespace dovek_config::error {
class ConfigError;
}

namespace dovek_memory {

class MemoryError {
 public:
  struct Io {
    dovek_fs::io::IoError error;
  };
  struct Json {
    dovek_formats::ReadError error;
  };
  struct MalformedCurated {
    std::string text;
  };
  struct MalformedRaw {
    std::string text;
  };
  struct UnsafePath {
    std::filesystem::path path;
  };
  struct InvalidPathComponent {
    std::string text;
  };
  struct ProjectUnavailable {};
  struct LockContended {
    std::string name;
  };
  struct UnsupportedStateVersion {
    uint32_t version;
  };
  struct EntryTooLarge {
    uint64_t max;
  };
  struct EmptyEntry {};
  struct QueryTooLarge {
    uint64_t max;
  };
  struct EmptyQuery {};
  struct InvalidMemoryFile {
    std::filesystem::path path;
  };
  struct DeleteNotGranted {};
  struct PendingForget {
    MemoryScope scope;
  };
  struct ForgetInterrupted {
    std::shared_ptr<const MemoryError> inner;  // never null
  };
  struct EntryNotFound {};
  struct AmbiguousEntry {};
  struct ConcurrentEdit {};

  // In declaration order: the index is the variant's number.
  using Variant = std::variant<Io, Json, MalformedCurated, MalformedRaw, UnsafePath, InvalidPathComponent,
                               ProjectUnavailable, LockContended, UnsupportedStateVersion, EntryTooLarge, EmptyEntry,
                               QueryTooLarge, EmptyQuery, InvalidMemoryFile, DeleteNotGranted, PendingForget,
                               ForgetInterrupted, EntryNotFound, AmbiguousEntry, ConcurrentEdit>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> MemoryError(T&& v)
      : v_(std::forward<T>(v)) {}           // NOLINT(google-explicit-constructor)
  MemoryError(dovek_fs::io::IoError e);     // NOLINT(google-explicit-constructor)
  MemoryError(dovek_formats::ReadError e);  // NOLINT(google-explicit-constructor)
  // Copies and moves are compiled once, in the .cpp: inline, each user would instantiate them
  // for every case of the variant.
  MemoryError(const MemoryError&);
  MemoryError(MemoryError&&) noexcept;
  MemoryError& operator=(const MemoryError&);
  MemoryError& operator=(MemoryError&&) noexcept;
  ~MemoryError();

  // A path refusal of the state-root layout: its text after "memory path component is invalid: ".
  [[nodiscard]] static MemoryError config_path_error(const dovek_config::error::ConfigError& e);
  [[nodiscard]] static MemoryError unsafe_path_error(const std::filesystem::path& path);
  // The I/O error's text as an invalid path component; the error itself is dropped.
  [[nodiscard]] static MemoryError invalid_component_error(const dovek_fs::io::IoError& e);
  [[nodiscard]] static MemoryError recent_raw_file_name_error();
  [[nodiscard]] static MemoryError project_key_not_utf8_error();
  [[nodiscard]] static MemoryError forget_interrupted(MemoryError inner);

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The display text.
  std::string message() const;
  // The text of the cause chain's next link, if any: a wrapped error's own cause, or the inner
  // error of an interrupted deletion.
  std::optional<std::string> source() const;
  // The variant's name and payload, for diagnostics: `LockContended("state")`.
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace dovek_memory
