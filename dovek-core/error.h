#pragma once

// The one error type of the conversation engine. `to_string()` is the technical text for logs,
// the transcript and command-line output; sentences for people come from error::person.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/error.h"
#include "fs/io_error.h"
#include "http/client.h"
#include "mirel-core/completion/request.h"
#include "session-store/format/storage_error.h"

namespace dovek_core::error {

enum class ModelStreamFailure : uint8_t { Idle, InputLimit, Provider };

class DovekError {
 public:
  struct ModelStream {
    ModelStreamFailure kind;
  };
  // The managed-agents client's error, kept as its display text with its kind.
  struct Agents {
    std::string kind;  // "Stream", "ResultTooLarge", "InvalidResult" or "ReceiptMismatch"
    std::string text;
  };
  struct ContextCapacityUnavailable {
    std::string model;
  };
  struct InvalidContextCapacity {
    uint64_t window;
    uint64_t output;
  };
  struct DocumentContextUnavailable {};
  struct CompactionDidNotReduce {};
  struct ContextBudget {
    uint64_t estimated;
    uint64_t limit;
  };
  struct EmptyCompactionSummary {};
  struct NotAuthenticated {};
  struct AttachmentRequestTooLarge {};
  struct ChatRequestTooLarge {};
  struct InputPreparation {
    std::string message;
  };
  struct TokenExpired {};
  struct ApiUrlRedirect {
    std::optional<std::string> suggested_api_url;
  };
  struct Api {
    uint16_t status;
    std::string message;  // the provider's raw body: logs only
  };
  struct InvalidGeneratedTitle {};
  struct StreamInterrupted {
    std::string message;
  };
  struct StreamIdleTimeout {
    uint64_t secs;
  };
  struct Config {
    std::string message;
  };
  struct Configuration {
    dovek_config::ConfigError error;
  };
  struct ToolNotFound {
    std::string name;
  };
  struct ToolArgsInvalid {
    std::string name;
    std::string reason;
  };
  struct ToolExecFailed {
    std::string name;
    std::string reason;
  };
  struct ToolTimeout {
    std::string name;
    uint64_t secs;
  };
  struct ToolDenied {
    std::string name;
  };
  struct Io {
    dovek_fs::io::IoError error;
  };
  // A JSON reader's or writer's error: its description, with its position when known.
  struct Json {
    std::string description;
    std::optional<std::pair<uint64_t, uint64_t>> line_column;
  };
  struct Http {
    dovek_http::Error error;
  };
  struct Mirel {
    mirel_core::completion::request::CompletionError error;
  };
  struct Storage {
    dovek_session_store::format::StorageError error;
  };

  using Variant =
      std::variant<ModelStream, Agents, ContextCapacityUnavailable, InvalidContextCapacity, DocumentContextUnavailable,
                   CompactionDidNotReduce, ContextBudget, EmptyCompactionSummary, NotAuthenticated,
                   AttachmentRequestTooLarge, ChatRequestTooLarge, InputPreparation, TokenExpired, ApiUrlRedirect, Api,
                   InvalidGeneratedTitle, StreamInterrupted, StreamIdleTimeout, Config, Configuration, ToolNotFound,
                   ToolArgsInvalid, ToolExecFailed, ToolTimeout, ToolDenied, Io, Json, Http, Mirel, Storage>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> DovekError(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  // Api with the status and body; a 402 logs the billing diagnostic first.
  static DovekError api(uint16_t status, std::string body);

  const Variant& value() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace dovek_core::error

namespace dovek_core {
using error::DovekError;
using error::ModelStreamFailure;
}  // namespace dovek_core
