#pragma once

// The server's error. Only the forms that the request handlers map to replies so far.

#include <string>
#include <type_traits>
#include <variant>

#include "dovek-app-server/workspace/error.h"
#include "session-store/format/storage_error.h"

namespace dovek_app_server::error {

class Error {
 public:
  struct SessionOwnerMismatch {};
  struct SessionWorkspaceMismatch {};
  struct SessionIdentityMismatch {};
  struct Storage {
    dovek_session_store::format::StorageError error;
  };
  struct Workspace {
    workspace::WorkspaceError error;
  };
  // An I/O failure, kept as its text.
  struct Io {
    std::string message;
  };
  // A failure described by a sentence of its own.
  struct Message {
    std::string text;
  };
  using Variant = std::variant<SessionOwnerMismatch, SessionWorkspaceMismatch, SessionIdentityMismatch, Storage,
                               Workspace, Io, Message>;

  template <class T>
  requires std::is_constructible_v<Variant, T> Error(T v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace dovek_app_server::error
