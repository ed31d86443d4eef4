/*
 * Builds the runtime's error values and renders them as display text, cause, user-facing sentence
 * and debug name. A factory pairs a kind with a matching payload (nothing, plain text or a wrapped
 * component error) and stores both behind a shared pointer to const, so copies of an error share
 * one unchanging payload. The readers switch on the kind and then fetch the payload type that kind
 * implies. Kind, factory and readers must therefore agree: std::get throws std::bad_variant_access
 * when the variant holds another type.
 */
#include "dovek-runtime/error.h"

#include <variant>

#include "config/error.h"
#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "dovek-core/error/person.h"
#include "dovek-runtime/plugins/plugins.h"
#include "session-store/format/storage_error.h"

namespace dovek_runtime {

namespace {

// Indexed by the numeric value of Kind in debug_name, so the order must match the enum:
// SessionNotSaved is 5 and kNames[5] is its name. A kind inserted in the middle of the enum but
// not here would shift the names after it.
constexpr std::string_view kNames[] = {"DesktopSchema",
                                       "Shell",
                                       "ProjectContext",
                                       "Plugin",
                                       "CredentialProvider",
                                       "SessionNotSaved",
                                       "SessionOwnerMismatch",
                                       "Auth",
                                       "Dovek",
                                       "Storage",
                                       "Config",
                                       "ToolPath",
                                       "ContextTask"};

// Payload of the kinds that carry only strings. The text is kept bare; to_string adds the prefix
// for the kinds that have one.
struct Text {
  std::string text;
  std::optional<std::string> cause;
};

}  // namespace

// The variant needs the component errors as complete types; defining it here lets the header get
// by with forward declarations. monostate comes first, so an empty initializer selects it.
struct Error::Payload {
  Kind kind;
  std::variant<std::monostate, Text, dovek_auth::error::AuthError, dovek_core::error::DovekError,
               dovek_session_store::format::StorageError, dovek_config::error::ConfigError, plugins::PluginError>
      value;
};

// The string is copied into both fields on purpose: braces evaluate left to right, so moving it
// into the first would leave the cause empty.
Error Error::desktop_schema(std::string parse_error) {
  return Error(std::make_shared<Payload>(Payload{Kind::DesktopSchema, Text{parse_error, parse_error}}));
}
Error Error::shell(std::string text) {
  return Error(std::make_shared<Payload>(Payload{Kind::Shell, Text{std::move(text), std::nullopt}}));
}
Error Error::project_context(std::string text) {
  return Error(std::make_shared<Payload>(Payload{Kind::ProjectContext, Text{std::move(text), std::nullopt}}));
}
Error Error::plugin(std::string text, std::optional<std::string> cause) {
  return Error(std::make_shared<Payload>(Payload{Kind::Plugin, Text{std::move(text), std::move(cause)}}));
}
// Shares Kind::Plugin with the text overload, so the kind alone does not tell which payload is
// held. Readers try as_plugin first and fall back to Text.
Error Error::plugin(plugins::PluginError error) {
  return Error(std::make_shared<Payload>(Payload{Kind::Plugin, std::move(error)}));
}
Error Error::credential_provider(std::string text) {
  return Error(std::make_shared<Payload>(Payload{Kind::CredentialProvider, Text{std::move(text), std::nullopt}}));
}
// The empty braces leave monostate in the variant, so readers must answer this kind without
// fetching a payload.
Error Error::session_not_saved() { return Error(std::make_shared<Payload>(Payload{Kind::SessionNotSaved, {}})); }
Error Error::session_owner_mismatch() {
  return Error(std::make_shared<Payload>(Payload{Kind::SessionOwnerMismatch, {}}));
}
Error Error::auth(dovek_auth::error::AuthError error) {
  return Error(std::make_shared<Payload>(Payload{Kind::Auth, std::move(error)}));
}
Error Error::dovek(dovek_core::error::DovekError error) {
  return Error(std::make_shared<Payload>(Payload{Kind::Dovek, std::move(error)}));
}
Error Error::storage(dovek_session_store::format::StorageError error) {
  return Error(std::make_shared<Payload>(Payload{Kind::Storage, std::move(error)}));
}
Error Error::config(dovek_config::error::ConfigError error) {
  return Error(std::make_shared<Payload>(Payload{Kind::Config, std::move(error)}));
}
Error Error::tool_path(std::string text, std::optional<std::string> cause) {
  return Error(std::make_shared<Payload>(Payload{Kind::ToolPath, Text{std::move(text), std::move(cause)}}));
}
// The failure doubles as its own cause: source() gives the bare "task 3 panicked", while
// to_string() puts its prefix before it.
Error Error::context_task(std::string failure) {
  return Error(std::make_shared<Payload>(Payload{Kind::ContextTask, Text{failure, failure}}));
}

Error::Kind Error::kind() const { return p_->kind; }

std::string Error::to_string() const {
  switch (p_->kind) {
    case Kind::DesktopSchema:
      return "Invalid bundled computer-use schema: " + std::get<Text>(p_->value).text;
    case Kind::CredentialProvider:
      return "credential provider failed: " + std::get<Text>(p_->value).text;
    case Kind::SessionNotSaved:
      return "session is not saved";
    case Kind::SessionOwnerMismatch:
      return "session belongs to a different account";
    case Kind::ContextTask:
      return "project instruction discovery failed: " + std::get<Text>(p_->value).text;
    case Kind::Auth:
      return std::get<dovek_auth::error::AuthError>(p_->value).to_string();
    case Kind::Dovek:
      return std::get<dovek_core::error::DovekError>(p_->value).to_string();
    case Kind::Storage:
      return std::get<dovek_session_store::format::StorageError>(p_->value).message();
    case Kind::Config:
      return std::get<dovek_config::error::ConfigError>(p_->value).to_string();
    case Kind::Plugin:
      if (const auto* e = as_plugin()) return e->to_string();
      return std::get<Text>(p_->value).text;
    // Shell, ProjectContext and ToolPath arrive here, and their factories store a Text. A new kind
    // with another payload needs a case of its own, or this get throws.
    default:
      return std::get<Text>(p_->value).text;
  }
}

std::optional<std::string> Error::source() const {
  switch (p_->kind) {
    case Kind::Plugin:
      if (const auto* e = as_plugin()) return e->source();
      return std::get<Text>(p_->value).cause;
    case Kind::DesktopSchema:
    case Kind::ContextTask:
    case Kind::ToolPath:
      return std::get<Text>(p_->value).cause;
    case Kind::Auth:
      return std::get<dovek_auth::error::AuthError>(p_->value).cause();
    case Kind::Dovek:
      return std::get<dovek_core::error::DovekError>(p_->value).source();
    // Only a storage error that wraps an I/O error has a cause; io() is null for the others.
    case Kind::Storage: {
      const auto& e = std::get<dovek_session_store::format::StorageError>(p_->value);
      if (const auto* io = e.io()) return io->message();
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Chosen by kind, so the technical text of storage, config, shell or plugin errors does not reach
// the user. ProjectContext shows its payload as it is, so that text must already read as a
// sentence.
std::string Error::person_sentence() const {
  switch (p_->kind) {
    case Kind::ProjectContext:
      return std::get<Text>(p_->value).text;
    case Kind::CredentialProvider:
    case Kind::Auth:
      return "Authentication expired. Run velmora login.";
    case Kind::SessionOwnerMismatch:
      return "This session belongs to another account.";
    // The engine may have no sentence for an error; the default then stands in.
    case Kind::Dovek:
      return dovek_core::error::person::person_sentence(std::get<dovek_core::error::DovekError>(p_->value))
          .value_or(std::string(kDefaultPersonSentence));
    default:
      return std::string(kDefaultPersonSentence);
  }
}

std::string Error::debug_name() const {
  std::string name(kNames[static_cast<size_t>(p_->kind)]);
  // Without this return, the payload-free kinds would get their display text in parentheses.
  if (p_->kind == Kind::SessionNotSaved || p_->kind == Kind::SessionOwnerMismatch) return name;
  // A text payload stands as it was given, without the prefix its display text adds.
  if (const auto* text = std::get_if<Text>(&p_->value)) return name + "(" + text->text + ")";
  return name + "(" + to_string() + ")";
}

// Null when another payload is held. The pointer refers into the shared payload, so it is valid
// only while a copy of this Error lives.
const dovek_auth::error::AuthError* Error::as_auth() const {
  return std::get_if<dovek_auth::error::AuthError>(&p_->value);
}
const dovek_core::error::DovekError* Error::as_dovek() const {
  return std::get_if<dovek_core::error::DovekError>(&p_->value);
}
const plugins::PluginError* Error::as_plugin() const { return std::get_if<plugins::PluginError>(&p_->value); }

}  // namespace dovek_runtime
