#pragma once

// The one error of the runtime assembly: the errors of the components it joins, wrapped with
// their own texts, and a few of its own. Front ends show `person_sentence`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_auth::error {
class AuthError;
}
namespace dovek_core::error {
class DovekError;
}
namespace dovek_session_store::format {
class StorageError;
}
namespace dovek_config::error {
class ConfigError;
}
namespace dovek_runtime::plugins {
class PluginError;
}

namespace dovek_runtime {

inline constexpr std::string_view kDefaultPersonSentence = "The turn could not finish. Try again.";

class Error {
 public:
  enum class Kind {
    DesktopSchema,
    Shell,
    ProjectContext,
    Plugin,
    CredentialProvider,
    SessionNotSaved,
    SessionOwnerMismatch,
    Auth,
    Dovek,
    Storage,
    Config,
    ToolPath,
    ContextTask,
  };

  // `parse_error`: the JSON parser's text.
  [[nodiscard]] static Error desktop_schema(std::string parse_error);
  // The shell process error's own text (it has no cause).
  [[nodiscard]] static Error shell(std::string text);
  [[nodiscard]] static Error project_context(std::string text);
  // The plugin error's own text and its cause, when it has one.
  [[nodiscard]] static Error plugin(std::string text, std::optional<std::string> cause = std::nullopt);
  // The plugin error itself, shown unchanged and kept for callers that tell its kinds apart.
  [[nodiscard]] static Error plugin(plugins::PluginError error);
  [[nodiscard]] static Error credential_provider(std::string text);
  [[nodiscard]] static Error session_not_saved();
  [[nodiscard]] static Error session_owner_mismatch();
  [[nodiscard]] static Error auth(dovek_auth::error::AuthError error);
  [[nodiscard]] static Error dovek(dovek_core::error::DovekError error);
  [[nodiscard]] static Error storage(dovek_session_store::format::StorageError error);
  [[nodiscard]] static Error config(dovek_config::error::ConfigError error);
  // The path policy error's own text and its cause, when it has one.
  [[nodiscard]] static Error tool_path(std::string text, std::optional<std::string> cause = std::nullopt);
  // `failure`: the text of the background task's failure (a panic or a cancellation).
  [[nodiscard]] static Error context_task(std::string failure);

  Kind kind() const;
  // The display text.
  std::string to_string() const;
  // The underlying cause's text; the wrappers are transparent, so it is the wrapped error's
  // own cause, not the wrapped error.
  std::optional<std::string> source() const;
  std::string person_sentence() const;
  // "Name" or "Name(payload)".
  std::string debug_name() const;

  const dovek_auth::error::AuthError* as_auth() const;
  const dovek_core::error::DovekError* as_dovek() const;
  const plugins::PluginError* as_plugin() const;

 private:
  struct Payload;
  explicit Error(std::shared_ptr<const Payload> p) : p_(std::move(p)) {}
  std::shared_ptr<const Payload> p_;
};

}  // namespace dovek_runtime
