#pragma once

// The server's error. The wrapping forms show the wrapped error's text unchanged.

#include <string>
#include <type_traits>
#include <variant>

#include "config/error.h"
#include "dovek-app-server/state.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/error.h"
#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "dovek-runtime/error.h"
#include "dovek-tools/path_policy.h"
#include "session-store/format/storage_error.h"
#include "session-store/read.h"

namespace dovek_app_server::error {

class Error {
 public:
  // "Canvas update handoff failed: <text>"
  struct CanvasHandoff {
    std::string text;
  };
  struct SessionOwnerMismatch {};
  struct SessionWorkspaceMismatch {};
  struct SessionIdentityMismatch {};
  struct Persisted {
    dovek_session_store::read::ReadError error;
  };
  struct Transport {
    transport::TransportError error;
  };
  struct Auth {
    dovek_auth::AuthError error;
  };
  struct Dovek {
    dovek_core::DovekError error;
  };
  struct Storage {
    dovek_session_store::format::StorageError error;
  };
  struct Config {
    dovek_config::ConfigError error;
  };
  struct ToolPath {
    dovek_tools::path_policy::PathError error;
  };
  struct State {
    state::StateError error;
  };
  struct Runtime {
    dovek_runtime::Error error;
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
  using Variant =
      std::variant<CanvasHandoff, SessionOwnerMismatch, SessionWorkspaceMismatch, SessionIdentityMismatch, Persisted,
                   Transport, Auth, Dovek, Storage, Config, ToolPath, State, Runtime, Workspace, Io, Message>;

  template <class T>
  requires std::is_constructible_v<Variant, T> Error(T v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  std::string to_string() const;
  // The wrapped error's own underlying cause; none for the server's own forms and Transport.
  std::optional<std::string> source() const;

 private:
  Variant v_;
};

}  // namespace dovek_app_server::error
