#pragma once

// The harness's one error: every failure of the transport, the wire dialects and the agents'
// drivers is one of these, shown to people by its sentence and nothing more.

#include <cstdint>
#include <optional>
#include <string>

#include "fs/io_error.h"

namespace dovek_harness {

class Error {
 public:
  // The discriminants are part of the contract: they number the variants in this order.
  enum class Kind : uint8_t {
    Invalid,
    ProtocolUnavailable,
    Timeout,
    InvalidFrame,
    QueueOverflow,
    CodexThreadBusy,
    CodexRejected,
    ProcessIo,
    CodexMissing,
    PiMissing,
    ClaudeMissing,
    ClaudeRejected,
    ClaudeHistoryChanged,
    ClaudeSettingsChanged,
    ClaudePolicyConflict,
    ClaudeUnrequestedWork,
    PiRejected,
    PiHistoryChanged,
    HistoryMissing,
    ModelUnavailable,
    PiUnrequestedWork,
    PermissionNotApplied,
    TurnActive,
  };

  // A variant without data (not Invalid, CodexRejected or ProcessIo).
  Error(Kind kind) : kind_(kind) {}
  // `text` is a constant sentence, never one built at run time.
  static Error invalid(const char* text);
  static Error codex_rejected(int64_t code);
  static Error process_io(dovek_fs::io::IoError cause);

  Kind kind() const { return kind_; }
  // CodexRejected's JSON-RPC code; 0 for the other variants.
  int64_t code() const { return code_; }
  // ProcessIo's cause, which travels with the value but is never shown.
  const std::optional<dovek_fs::io::IoError>& io() const { return io_; }

  // The sentence people see.
  std::string text() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Kind kind_;
  int64_t code_ = 0;
  const char* message_ = nullptr;
  std::optional<dovek_fs::io::IoError> io_;
};

}  // namespace dovek_harness
