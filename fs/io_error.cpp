/*
 * Turns errno values into errors with a portable kind, and errors back into text. An error built
 * from a number keeps it beside an empty message, while a custom one keeps its message and no
 * number. The text functions branch on whether a number is present, so just one of the two sources
 * is used.
 */
#include "fs/io_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace dovek_fs::io {

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case EINTR:
      return ErrorKind::Interrupted;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case ENOTEMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    default:
      return ErrorKind::Other;
  }
}

std::string_view kind_name(ErrorKind kind) {
  // Indexed by the enumerator's value, so the order must match ErrorKind: InvalidInput is 3 and
  // finds the fourth name.
  static constexpr std::string_view kNames[] = {
      "NotFound",           "PermissionDenied", "AlreadyExists", "InvalidInput",  "InvalidData",
      "WriteZero",          "Interrupted",      "NotADirectory", "IsADirectory",  "DirectoryNotEmpty",
      "ReadOnlyFilesystem", "StorageFull",      "Unsupported",   "UnexpectedEof", "Other"};
  // Other is the last kind with value 14, so 15 names are required. A kind added before it without
  // a name stops the build; two swapped names do not.
  static_assert(std::size(kNames) == static_cast<size_t>(ErrorKind::Other) + 1);
  return kNames[static_cast<size_t>(kind)];
}

IoError IoError::from_errno(int err) { return IoError(kind_of_errno(err), err, {}); }

// Call this before anything else that may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(ErrorKind kind, std::string message) {
  return IoError(kind, /*os_error=*/std::nullopt, std::move(message));
}

std::string IoError::bare_message() const {
  if (!os_error_) return message_;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(*os_error_, buf, sizeof buf);
}

std::string IoError::message() const {
  if (!os_error_) return message_;
  return bare_message() + " (os error " + std::to_string(*os_error_) + ")";
}

}  // namespace dovek_fs::io
