#pragma once

// Who a session runs as and with which configuration, settled before it starts, resumes, forks
// or opens a side conversation: the connection's configuration with the provider settings read
// again from config.toml, the client's start choice on top, the provider resolved by name and the
// account of the connection's credentials (a local one for providers that need no key).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/config.h"
#include "dovek-app-server/backend/settings_rules.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::api::identity {

using dovek_config::model_options::ReasoningEffort;
using dovek_config::model_options::Speed;

// What these functions read of a client connection. The connection outlives every call.
class Connection {
 public:
  virtual ~Connection() = default;
  // A copy of the connection's configuration, as it was when the connection was made.
  virtual dovek_config::Config config() const = 0;
  // Where config.toml is read again from.
  virtual const dovek_config::paths::Paths& paths() const = 0;
  virtual const dovek_runtime::credentials::CredentialProvider& credentials() const = 0;
  // A client with a person at this machine.
  virtual bool interactive() const = 0;
  // The blocking pool, where config.toml and the stored login are read.
  virtual const dovek_async::Executor& blocking() const = 0;
};

// The model a value is checked against, and the rules that check it.
using backend::RuleTarget;
using backend::SettingsRules;

struct StartChoice {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool settings_carried_over = false;
  std::optional<Speed> serving_mode;  // none keeps the configured mode
  // None keeps the configured effort; a present none clears it, so the model's default applies.
  std::optional<std::optional<ReasoningEffort>> effort;

  // The start fields of a request, checked in order: an external backend, a provider without a
  // model, an effort outside 1 to 7, a serving mode outside 1 to 3 (all code 3).
  [[nodiscard]] static std::expected<StartChoice, dovek_protocol::v1::Error> from_wire(
      const dovek_protocol::v1::ThreadStartRequest& start);
  // Selects the provider and model and sets the effort and serving mode; an unknown provider
  // leaves `config` as it was.
  [[nodiscard]] std::expected<void, dovek_protocol::v1::Error> apply(dovek_config::Config& config) const;
};

// The configuration a session runs with, its provider and its account. The model is the
// configuration's `default_model`.
struct SessionIdentity {
  dovek_config::Config config;
  dovek_config::ResolvedModelProvider provider;
  std::string account;
};

// The connection's configuration with the selected provider and model, the providers, the
// reasoning effort and the serving mode read again from config.toml; the connection's own when
// the file cannot be read (logged). Blocking.
dovek_config::Config session_config(const Connection& connection);
// `session_config`, read on the connection's blocking pool.
[[nodiscard]] dovek_async::Async<dovek_config::Config> read_session_config(const Connection& connection);

// The signed-in account; else "local:" and the provider for an interactive client; else the
// sign-in error (code 6). Blocking: it reads the stored login.
[[nodiscard]] std::expected<std::string, dovek_protocol::v1::Error> keyless_account(const Connection& connection,
                                                                                    std::string_view provider);

// The account a session on `provider` runs as: the keyless account for a provider that needs no
// key (found on the connection's blocking pool), else the account of the connection's current
// credential (its failure is code 6).
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_protocol::v1::Error>> session_account(
    const Connection& connection, const dovek_config::ResolvedModelProvider& provider);

// The account whose saved sessions the connection lists and opens. Blocking: it reads the stored
// login, and config.toml when nobody is signed in.
[[nodiscard]] std::expected<std::string, dovek_protocol::v1::Error> listing_account(const Connection& connection);
// `listing_account`, found on the connection's blocking pool.
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_protocol::v1::Error>> find_listing_account(
    const Connection& connection);

// The identity of a saved session: its provider and model when it names them, else the
// configured ones.
[[nodiscard]] dovek_async::Async<std::expected<SessionIdentity, dovek_protocol::v1::Error>> load_session_config(
    const Connection& connection, std::optional<std::string> provider, std::optional<std::string> model);

// The identity of a new session: the choice applied, the provider resolved, the account found,
// then the effort and the serving mode the choice names checked against the model, in that order.
[[nodiscard]] dovek_async::Async<std::expected<SessionIdentity, dovek_protocol::v1::Error>> apply_start_choice(
    const Connection& connection, const SettingsRules& rules, StartChoice choice);

}  // namespace dovek_app_server::api::identity
