/*
 * Checks the texts an Error produces, by building errors through the factories and comparing the
 * results with expected values. A table drives the four string readers over plain-text,
 * payload-free and wrapped errors. A second test covers a sentence supplied by the engine, the
 * typed accessors and a wrapped config error.
 */
#include "dovek-runtime/error.h"

#include <gtest/gtest.h>

#include "config/error.h"
#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "session-store/format/storage_error.h"

namespace dovek_runtime {
namespace {

using dovek_fs::io::IoError;

TEST(RuntimeError, TextsCausesAndSentences) {
  const std::string fallback(kDefaultPersonSentence);
  const std::string auth_sentence = "Authentication expired. Run velmora login.";
  // Shared by the Dovek and Storage rows, which treat the same I/O error differently: the first
  // expects no cause, the second expects io.message().
  auto io = IoError::from_errno(2);
  // One row holds an error and what to_string, source, person_sentence and debug_name must return
  // for it, in that order.
  struct Case {
    Error error;
    std::string text;
    std::optional<std::string> cause;
    std::string sentence;
    std::string debug;
  };
  // Wrapped errors take their expected text from the component's own to_string or message, so the
  // rows check that the wrapper adds nothing and survive a rewording in the component. The
  // credential row keeps the spaces of " parent gone ": the display text has two spaces after the
  // colon, one from the prefix and one from the payload, which shows that nothing is trimmed.
  const Case cases[] = {
      {Error::desktop_schema("EOF while parsing"), "Invalid bundled computer-use schema: EOF while parsing",
       "EOF while parsing", fallback, "DesktopSchema(EOF while parsing)"},
      {Error::shell("Unknown process id 7"), "Unknown process id 7", std::nullopt, fallback,
       "Shell(Unknown process id 7)"},
      {Error::project_context("No project here."), "No project here.", std::nullopt, "No project here.",
       "ProjectContext(No project here.)"},
      {Error::plugin("plugin service request failed"), "plugin service request failed", std::nullopt, fallback,
       "Plugin(plugin service request failed)"},
      {Error::credential_provider(" parent gone "), "credential provider failed:  parent gone ", std::nullopt,
       auth_sentence, "CredentialProvider( parent gone )"},
      {Error::session_not_saved(), "session is not saved", std::nullopt, fallback, "SessionNotSaved"},
      {Error::session_owner_mismatch(), "session belongs to a different account", std::nullopt,
       "This session belongs to another account.", "SessionOwnerMismatch"},
      {Error::auth(dovek_auth::AuthError::account_changed()), dovek_auth::AuthError::account_changed().to_string(),
       std::nullopt, auth_sentence, "Auth(" + dovek_auth::AuthError::account_changed().to_string() + ")"},
      {Error::dovek(dovek_core::DovekError(dovek_core::DovekError::Io{io})),
       dovek_core::DovekError(dovek_core::DovekError::Io{io}).to_string(), std::nullopt, fallback,
       "Dovek(" + dovek_core::DovekError(dovek_core::DovekError::Io{io}).to_string() + ")"},
      {Error::dovek(dovek_core::DovekError(dovek_core::DovekError::Agents{"Stream", "relay closed"})),
       dovek_core::DovekError(dovek_core::DovekError::Agents{"Stream", "relay closed"}).to_string(), "relay closed",
       fallback,
       "Dovek(" + dovek_core::DovekError(dovek_core::DovekError::Agents{"Stream", "relay closed"}).to_string() + ")"},
      {Error::storage(dovek_session_store::format::StorageError(io)),
       dovek_session_store::format::StorageError(io).message(), io.message(), fallback,
       "Storage(" + dovek_session_store::format::StorageError(io).message() + ")"},
      {Error::context_task("task 3 panicked"), "project instruction discovery failed: task 3 panicked",
       "task 3 panicked", fallback, "ContextTask(task 3 panicked)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The display text is attached to the failure output to identify the row, since many rows
    // share a cause or a sentence.
    EXPECT_EQ(c.error.source(), c.cause) << c.text;
    EXPECT_EQ(c.error.person_sentence(), c.sentence) << c.text;
    EXPECT_EQ(c.error.debug_name(), c.debug);
  }
}

TEST(RuntimeError, EngineSentenceWhenItHasOne) {
  // This error has a sentence of its own in the engine, so the value_or fallback in
  // person_sentence must not be used.
  auto e = Error::dovek(dovek_core::DovekError(dovek_core::DovekError::ContextCapacityUnavailable{"m"}));
  EXPECT_EQ(e.person_sentence(),
            "This model has no reported context capacity. Set its provider/model entry in model_context_windows in "
            "config.toml, or select a model with context metadata.");
  // The accessors follow the payload type: the engine error is found, and asking for an auth error
  // gives null.
  EXPECT_NE(e.as_dovek(), nullptr);
  EXPECT_EQ(e.as_auth(), nullptr);
  // A config error keeps its kind, but its "bad key" text must stay out of the sentence shown to
  // the user.
  auto c = Error::config(dovek_config::ConfigError(dovek_config::ConfigError::Message{"bad key"}));
  EXPECT_EQ(c.kind(), Error::Kind::Config);
  EXPECT_EQ(c.person_sentence(), std::string(kDefaultPersonSentence));
}

}  // namespace
}  // namespace dovek_runtime
