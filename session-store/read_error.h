#pragma once

// Why a read service over a saved session failed, apart from read.h: the server's error type holds
// one, and the reading itself (with the line format) is not needed there.

#include <string>
#include <variant>

#include "fs/io_error.h"
#include "session-store/format/storage_error.h"

namespace dovek_session_store::read {

using format::StorageError;

class ReadError {
 public:
  struct InvalidOffset {};
  struct NotFound {};
  struct InvalidData {
    std::string what;
  };
  using Variant =
      std::variant<dovek_fs::io::IoError, StorageError, format::JsonError, InvalidOffset, NotFound, InvalidData>;

  ReadError(dovek_fs::io::IoError e);  // NOLINT: errors convert as they are
  ReadError(StorageError e);           // NOLINT
  ReadError(format::JsonError e);      // NOLINT
  [[nodiscard]] static ReadError invalid_offset() { return ReadError(Variant(InvalidOffset{})); }
  [[nodiscard]] static ReadError not_found() { return ReadError(Variant(NotFound{})); }
  [[nodiscard]] static ReadError invalid_data(std::string what) {
    return ReadError(Variant(InvalidData{std::move(what)}));
  }

  // Copies and moves are compiled once, in the .cpp: inline, each user would instantiate them
  // for every case of the variant.
  ReadError(const ReadError&);
  ReadError(ReadError&&) noexcept;
  ReadError& operator=(const ReadError&);
  ReadError& operator=(ReadError&&) noexcept;
  ~ReadError();

  const Variant& variant() const { return v_; }
  std::string message() const;

 private:
  explicit ReadError(Variant v);
  Variant v_;
};

}  // namespace dovek_session_store::read
