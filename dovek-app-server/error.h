#pragma once

// The server's error. The wrapping forms show the wrapped error's text unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/error.h"
#include "dovek-app-server/state.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/error.h"
#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "dovek-runtime/error.h"
#include "dovek-tools/path_policy.h"
#include "session-store/format/storage_error.h"
#include "session-store/read_error.h"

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
  template <class T>
  static constexpr uint8_t kind_of = dovek_core::error::detail::position_of<
      T, CanvasHandoff, SessionOwnerMismatch, SessionWorkspaceMismatch, SessionIdentityMismatch, Persisted, Transport,
      Auth, Dovek, Storage, Config, ToolPath, State, Runtime, Workspace, Io, Message>();

  // One case each, held in an immutable shared box: a copy or a move of an error, which every
  // result of the server's operations makes, costs a counter and no code for the cases.
  Error(CanvasHandoff v);             // NOLINT(google-explicit-constructor)
  Error(SessionOwnerMismatch v);      // NOLINT(google-explicit-constructor)
  Error(SessionWorkspaceMismatch v);  // NOLINT(google-explicit-constructor)
  Error(SessionIdentityMismatch v);   // NOLINT(google-explicit-constructor)
  Error(Persisted v);                 // NOLINT(google-explicit-constructor)
  Error(Transport v);                 // NOLINT(google-explicit-constructor)
  Error(Auth v);                      // NOLINT(google-explicit-constructor)
  Error(Dovek v);                     // NOLINT(google-explicit-constructor)
  Error(Storage v);                   // NOLINT(google-explicit-constructor)
  Error(Config v);                    // NOLINT(google-explicit-constructor)
  Error(ToolPath v);                  // NOLINT(google-explicit-constructor)
  Error(State v);                     // NOLINT(google-explicit-constructor)
  Error(Runtime v);                   // NOLINT(google-explicit-constructor)
  Error(Workspace v);                 // NOLINT(google-explicit-constructor)
  Error(Io v);                        // NOLINT(google-explicit-constructor)
  Error(Message v);                   // NOLINT(google-explicit-constructor)
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  template <class T>
  const T* get() const {
    static_assert(kind_of<T> != dovek_core::error::detail::kNoPosition, "not a case of Error");
    return kind_ == kind_of<T> ? static_cast<const T*>(box_.get()) : nullptr;
  }

  std::string to_string() const;
  // The wrapped error's own underlying cause; none for the server's own forms and Transport.
  std::optional<std::string> source() const;

 private:
  uint8_t kind_;
  std::shared_ptr<const void> box_;
};

}  // namespace dovek_app_server::error
