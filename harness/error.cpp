/*
 * Builds the error variants that carry data and turns every kind into the sentence people see. The
 * factories set the kind and the one field that belongs to it, and text() reads the kind to choose
 * a sentence, using the message or code only where the kind has one.
 */
#include "harness/error.h"

#include <utility>

namespace dovek_harness {

// Only the pointer is stored, so the text must outlive every copy of the error; a string literal
// does.
Error Error::invalid(const char* text) {
  Error e(Kind::Invalid);
  e.message_ = text;
  return e;
}

// The code counts in comparisons: rejections with different codes are unequal.
Error Error::codex_rejected(int64_t code) {
  Error e(Kind::CodexRejected);
  e.code_ = code;
  return e;
}

// Equality leaves the cause out, so two ProcessIo errors with different causes compare equal.
Error Error::process_io(dovek_fs::io::IoError cause) {
  Error e(Kind::ProcessIo);
  e.io_ = std::move(cause);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::Invalid:
      // An Invalid made from the bare kind has no message, and a std::string must not be built
      // from a null pointer.
      return message_ ? message_ : "";
    case Kind::ProtocolUnavailable:
      return "Native agent protocol is unavailable";
    case Kind::Timeout:
      return "Native agent did not respond within the protocol deadline";
    case Kind::InvalidFrame:
      return "Native agent returned an invalid or oversized protocol frame";
    case Kind::QueueOverflow:
      return "Native agent output exceeded the bounded event queue";
    case Kind::CodexThreadBusy:
      return "This conversation is open in Codex. Close its other window or terminal and try again.";
    case Kind::CodexRejected:
      // With -32601 the sentence ends in "(code -32601)".
      return "Codex rejected the request (code " + std::to_string(code_) + ")";
    case Kind::ProcessIo:
      return "Unable to communicate with the native agent process";
    case Kind::CodexMissing:
      return "Install Codex CLI and make codex available on PATH";
    case Kind::PiMissing:
      return "Install Pi and make pi available on PATH";
    case Kind::ClaudeMissing:
      return "Install Claude Code and make claude available on PATH";
    case Kind::ClaudeRejected:
      return "Claude Code rejected the request; check its native login and configuration";
    case Kind::ClaudeHistoryChanged:
      return "Claude Code native history is missing or its identity changed; the Dovek transcript remains readable";
    case Kind::ClaudeSettingsChanged:
      return "Claude Code changed its model or permission mode; start a new Dovek session";
    case Kind::ClaudePolicyConflict:
      return "Claude Code native settings conflict with Dovek's foreground, fixed-workspace policy";
    case Kind::ClaudeUnrequestedWork:
      return "Claude Code started unsupported background work or unrequested input; reopen the saved session";
    case Kind::PiRejected:
      return "Pi rejected the request; check its native login and configuration";
    case Kind::PiHistoryChanged:
      return "Pi native history is missing or its identity changed; the Dovek transcript remains readable";
    case Kind::HistoryMissing:
      return "Native history is missing; the Dovek transcript remains readable";
    case Kind::ModelUnavailable:
      return "The native model or reasoning level is unavailable or changed";
    case Kind::PiUnrequestedWork:
      return "Pi started unrequested work or changed sessions; reopen the saved session";
    case Kind::PermissionNotApplied:
      return "The native agent could not apply the selected permission policy";
    case Kind::TurnActive:
      return "A native turn is already active";
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum. A new
  // kind needs its own case, or people would see an empty sentence.
  return "";
}

}  // namespace dovek_harness
