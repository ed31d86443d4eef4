#pragma once

// The one error type of the conversation engine. `to_string()` is the technical text for logs,
// the transcript and command-line output; sentences for people come from error::person.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "config/error.h"
#include "fs/io_error.h"
#include "http/client.h"
#include "mirel-core/completion/request.h"
#include "session-store/format/storage_error.h"

namespace dovek_core::error {

namespace detail {
inline constexpr uint8_t kNoPosition = 0xff;
template <class T, class... Ts>
consteval uint8_t position_of() {
  constexpr bool same[] = {std::is_same_v<T, Ts>...};
  for (uint8_t i = 0; i < sizeof...(Ts); ++i)
    if (same[i]) return i;
  return kNoPosition;
}
}  // namespace detail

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

  // The cases in a fixed order; a case's position is its kind.
  template <class T>
  static constexpr uint8_t kind_of = detail::position_of<
      T, ModelStream, Agents, ContextCapacityUnavailable, InvalidContextCapacity, DocumentContextUnavailable,
      CompactionDidNotReduce, ContextBudget, EmptyCompactionSummary, NotAuthenticated, AttachmentRequestTooLarge,
      ChatRequestTooLarge, InputPreparation, TokenExpired, ApiUrlRedirect, Api, InvalidGeneratedTitle,
      StreamInterrupted, StreamIdleTimeout, Config, Configuration, ToolNotFound, ToolArgsInvalid, ToolExecFailed,
      ToolTimeout, ToolDenied, Io, Json, Http, Mirel, Storage>();

  // One converting constructor per case, and the special members, compiled once in error.cpp.
  // The case is held behind a shared immutable box rather than in a std::variant: a variant of
  // this many cases costs seconds of compile time wherever its special members are instantiated.
  DovekError(ModelStream v);                 // NOLINT(google-explicit-constructor)
  DovekError(Agents v);                      // NOLINT(google-explicit-constructor)
  DovekError(ContextCapacityUnavailable v);  // NOLINT(google-explicit-constructor)
  DovekError(InvalidContextCapacity v);      // NOLINT(google-explicit-constructor)
  DovekError(DocumentContextUnavailable v);  // NOLINT(google-explicit-constructor)
  DovekError(CompactionDidNotReduce v);      // NOLINT(google-explicit-constructor)
  DovekError(ContextBudget v);               // NOLINT(google-explicit-constructor)
  DovekError(EmptyCompactionSummary v);      // NOLINT(google-explicit-constructor)
  DovekError(NotAuthenticated v);            // NOLINT(google-explicit-constructor)
  DovekError(AttachmentRequestTooLarge v);   // NOLINT(google-explicit-constructor)
  DovekError(ChatRequestTooLarge v);         // NOLINT(google-explicit-constructor)
  DovekError(InputPreparation v);            // NOLINT(google-explicit-constructor)
  DovekError(TokenExpired v);                // NOLINT(google-explicit-constructor)
  DovekError(ApiUrlRedirect v);              // NOLINT(google-explicit-constructor)
  DovekError(Api v);                         // NOLINT(google-explicit-constructor)
  DovekError(InvalidGeneratedTitle v);       // NOLINT(google-explicit-constructor)
  DovekError(StreamInterrupted v);           // NOLINT(google-explicit-constructor)
  DovekError(StreamIdleTimeout v);           // NOLINT(google-explicit-constructor)
  DovekError(Config v);                      // NOLINT(google-explicit-constructor)
  DovekError(Configuration v);               // NOLINT(google-explicit-constructor)
  DovekError(ToolNotFound v);                // NOLINT(google-explicit-constructor)
  DovekError(ToolArgsInvalid v);             // NOLINT(google-explicit-constructor)
  DovekError(ToolExecFailed v);              // NOLINT(google-explicit-constructor)
  DovekError(ToolTimeout v);                 // NOLINT(google-explicit-constructor)
  DovekError(ToolDenied v);                  // NOLINT(google-explicit-constructor)
  DovekError(Io v);                          // NOLINT(google-explicit-constructor)
  DovekError(Json v);                        // NOLINT(google-explicit-constructor)
  DovekError(Http v);                        // NOLINT(google-explicit-constructor)
  DovekError(Mirel v);                       // NOLINT(google-explicit-constructor)
  DovekError(Storage v);                     // NOLINT(google-explicit-constructor)
  DovekError(const DovekError&);
  DovekError(DovekError&&) noexcept;
  DovekError& operator=(const DovekError&);
  DovekError& operator=(DovekError&&) noexcept;
  ~DovekError();

  // Api with the status and body; a 402 logs the billing diagnostic first.
  [[nodiscard]] static DovekError api(uint16_t status, std::string body);

  template <class T>
  const T* get() const {
    return is<T>() ? static_cast<const T*>(box_.get()) : nullptr;
  }
  template <class T>
  bool is() const {
    static_assert(kind_of<T> != detail::kNoPosition, "not a case of DovekError");
    return kind_ == kind_of<T>;
  }

  std::string to_string() const;
  // The text of the error's underlying cause, none when it has none. The wrappers of other
  // components' errors (Configuration, Io, Json, Http, Mirel, Storage) pass on the cause of what
  // they wrap, not the wrapped error itself; Agents gives the managed-agents error it holds.
  std::optional<std::string> source() const;
  // The variant's name and its data: "ModelStream(Idle)", "ContextBudget { estimated: 10, limit: 5 }",
  // "TokenExpired". A wrapped error of another component shows as its quoted display text.
  std::string debug() const;

 private:
  uint8_t kind_;
  std::shared_ptr<const void> box_;
};

}  // namespace dovek_core::error

namespace dovek_core {
using error::DovekError;
using error::ModelStreamFailure;
}  // namespace dovek_core
