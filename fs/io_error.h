#pragma once

// The I/O error shared by the file functions: a kind plus either the operating system's error
// number or a message of our own.

#include <optional>
#include <string>
#include <string_view>

namespace dovek_fs::io {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  WriteZero,
  Interrupted,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  Unsupported,
  UnexpectedEof,
  Other,
};

class IoError {
 public:
  // Wraps an errno value; the kind follows the number.
  [[nodiscard]] static IoError from_errno(int err);
  // The current errno.
  [[nodiscard]] static IoError last_os_error();
  [[nodiscard]] static IoError custom(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_error_; }
  // The text shown to people: "No such file or directory (os error 2)" for an operating-system
  // error, the message itself for one of ours.
  std::string message() const;
  // The same without the number: the operating system's text alone ("No such file or
  // directory"), for messages that show it so.
  std::string bare_message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(ErrorKind kind, std::optional<int> os_error, std::string message)
      : kind_(kind), os_error_(os_error), message_(std::move(message)) {}
  ErrorKind kind_;
  std::optional<int> os_error_;
  std::string message_;
};

// The errno value's kind.
ErrorKind kind_of_errno(int err);
// The kind's symbolic name, as logs show it: "NotFound", "StorageFull".
std::string_view kind_name(ErrorKind kind);

}  // namespace dovek_fs::io
