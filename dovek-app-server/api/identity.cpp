/*
 * Turns a client's request into the configuration, provider and account a session runs with. A new
 * session goes through `StartChoice::from_wire`, which needs no configuration, and then
 * `apply_start_choice`; a saved one goes through `load_session_config`. Both read the settings
 * again on the blocking pool, lay the named values over them, resolve the provider and only then
 * look for an account, so the first failure ends the chain. The connection and the rules are held
 * by reference across suspensions and must outlive the returned task.
 */
#include "dovek-app-server/api/identity.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-auth/error.h"
#include "dovek-runtime/credentials.h"
#include "log/log.h"

namespace dovek_app_server::api::identity {

namespace v1 = dovek_protocol::v1;
using dovek_config::Config;
using dovek_config::ResolvedModelProvider;

namespace {

// InvalidParams is for values the client chose; the helper below is for trouble with this
// machine's configuration or login.
v1::Error invalid_choice(const char* text) { return v1::Error{v1::ErrorCode::InvalidParams, text}; }
v1::Error internal_failure(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

std::string sign_in_error() { return dovek_auth::error::AuthError::not_logged_in().to_string(); }

// The session path and the listing path both branch on this, so another keyless kind has to be
// added in this one place.
bool needs_no_key(const ResolvedModelProvider& provider) {
  return provider.kind == dovek_config::ModelProviderKind::Ollama;
}

// Looks up whatever `default_model_provider` holds, so callers write the selected provider into
// `config` first. An unknown name is Internal here, while `StartChoice::apply` reports it as
// InvalidParams.
[[nodiscard]] std::expected<ResolvedModelProvider, v1::Error> resolve(const Config& config) {
  auto provider = config.resolve_model_provider(config.default_model_provider);
  if (!provider) return std::unexpected(internal_failure(provider.error().to_string()));
  return std::move(*provider);
}

}  // namespace

std::expected<StartChoice, v1::Error> StartChoice::from_wire(const v1::ThreadStartRequest& start) {
  // Compares by enum order: 0 and 1 pass, 2 and above are refused.
  if (start.backend > v1::Backend::Velmora)
    return std::unexpected(invalid_choice("This is not a Velmora backend selection"));
  // A model without a provider is accepted and runs on the configured provider.
  if (start.provider && !start.model)
    return std::unexpected(invalid_choice("Name the model to start a session on another provider"));
  StartChoice choice;
  if (start.effort) {
    // Engages the outer optional with an empty inner one, which means "clear the effort". It stays
    // that way when the setting arrives without a value.
    choice.effort.emplace();
    if (auto e = start.effort->effort) {
      if (!v1::known(*e)) return std::unexpected(invalid_choice("unknown reasoning effort"));
      // Wire numbers are one above the enum's: 1 becomes 0 (None) and 7 becomes 6 (Max). `known`
      // has to run first, or a wire 0 would be cast from -1.
      choice.effort = std::optional<ReasoningEffort>(static_cast<ReasoningEffort::Value>(v1::number(*e) - 1));
    }
  }
  if (start.speed) {
    if (!v1::known(*start.speed))
      return std::unexpected(invalid_choice("serving mode must be standard, fast, or ultra_fast"));
    // The same shift by one: 1 becomes Standard and 3 becomes UltraFast.
    choice.serving_mode = static_cast<Speed::Value>(v1::number(*start.speed) - 1);
  }
  // The names are copied unchecked; whether the provider exists depends on a configuration and is
  // settled in `apply`.
  choice.provider = start.provider;
  choice.model = start.model;
  choice.settings_carried_over = start.settings_carried_over;
  return choice;
}

std::expected<void, v1::Error> StartChoice::apply(Config& config) const {
  if (provider) {
    // Looked up before any field is assigned, which is what keeps `config` unchanged on refusal.
    // The lookup uses the configuration passed in, so a provider just added to the file counts
    // once the caller has read it again.
    if (!config.resolve_model_provider(*provider))
      return std::unexpected(invalid_choice("This machine has no model provider by that name"));
    config.default_model_provider = *provider;
  }
  if (model) config.default_model = *model;
  // An inner none is assigned too and clears a configured effort; only an absent outer value skips
  // the line.
  if (effort) config.reasoning_effort = *effort;
  if (serving_mode) config.service_tier = *serving_mode;
  return {};
}

Config session_config(const Connection& connection) {
  // The connection's copy is the base and chosen fields are replaced one by one, so a new setting
  // stays as the connection had it unless it is added to the assignments below.
  Config config = connection.config();
  auto fresh = Config::load(connection.paths());
  if (!fresh) {
    dovek_log::warn("dovek_app_server::api::identity", "model provider settings could not be reread",
                    {{"error", fresh.error().to_string()}});
    return config;
  }
  // Providers added to config.toml after the connection was made are usable at once; the rest
  // stays as it was when the connection was made.
  config.default_model_provider = std::move(fresh->default_model_provider);
  config.default_model = std::move(fresh->default_model);
  // The provider selected above may be an entry of this map, so both have to come from the same
  // read.
  config.model_providers = std::move(fresh->model_providers);
  config.reasoning_effort = fresh->reasoning_effort;
  config.service_tier = fresh->service_tier;
  return config;
}

// A stored login wins even for an interactive client. Without one, provider "local" gives
// "local:local", so two keyless providers have separate local accounts.
std::expected<std::string, v1::Error> keyless_account(const Connection& connection, std::string_view provider) {
  if (auto account = connection.credentials().signed_in_account()) return std::move(*account);
  if (connection.interactive()) return "local:" + std::string(provider);
  return std::unexpected(internal_failure(sign_in_error()));
}

dovek_async::Async<std::expected<std::string, v1::Error>> session_account(const Connection& connection,
                                                                          const ResolvedModelProvider& provider) {
  // Returns before any credential is requested, so a session on a keyless provider does not depend
  // on the credential provider working.
  if (needs_no_key(provider)) {
    // The stored login is read from its file, on the blocking pool.
    auto finding = dovek_async::run_blocking(
        connection.blocking(), [&connection, id = provider.id] { return keyless_account(connection, id); });
    co_return co_await std::move(finding);
  }
  // Awaited from named locals: GCC 12 mishandles temporaries converted inside a co_await operand.
  auto asking = connection.credentials().credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(internal_failure(credential.error().to_string()));
  co_return std::move(credential->account);
}

std::expected<std::string, v1::Error> listing_account(const Connection& connection) {
  // A signed-in account ends the search before the configuration is read, so listing works even if
  // the configured provider does not resolve.
  if (auto account = connection.credentials().signed_in_account()) return std::move(*account);
  auto provider = resolve(session_config(connection));
  if (!provider) return std::unexpected(provider.error());
  if (needs_no_key(*provider)) return keyless_account(connection, provider->id);
  return std::unexpected(internal_failure(sign_in_error()));
}

// The job refers to the connection from a pool thread; awaiting it keeps this frame alive, not the
// connection.
dovek_async::Async<std::expected<std::string, v1::Error>> find_listing_account(const Connection& connection) {
  auto finding =
      dovek_async::run_blocking(connection.blocking(), [&connection] { return listing_account(connection); });
  co_return co_await std::move(finding);
}

dovek_async::Async<Config> read_session_config(const Connection& connection) {
  auto reading = dovek_async::run_blocking(connection.blocking(), [&connection] { return session_config(connection); });
  co_return co_await std::move(reading);
}

// The names are taken by value so that they survive the suspension while the file is read.
dovek_async::Async<std::expected<SessionIdentity, v1::Error>> load_session_config(const Connection& connection,
                                                                                  std::optional<std::string> provider,
                                                                                  std::optional<std::string> model) {
  auto reading = read_session_config(connection);
  Config config = co_await std::move(reading);
  // The two are independent: a provider without a model is allowed here, unlike in `from_wire`,
  // and pairs with the configured model.
  if (provider) config.default_model_provider = std::move(*provider);
  if (model) config.default_model = std::move(*model);
  // Resolved before the account is sought, so a provider that is gone costs no credential request.
  auto resolved = resolve(config);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto account = co_await session_account(connection, *resolved);
  if (!account) co_return std::unexpected(account.error());
  co_return SessionIdentity{std::move(config), std::move(*resolved), std::move(*account)};
}

dovek_async::Async<std::expected<SessionIdentity, v1::Error>> apply_start_choice(const Connection& connection,
                                                                                 const SettingsRules& rules,
                                                                                 StartChoice choice) {
  auto reading = read_session_config(connection);
  Config config = co_await std::move(reading);
  if (auto applied = choice.apply(config); !applied) co_return std::unexpected(applied.error());
  // Still needed after `apply`, which checks a provider only when the choice names one; the
  // configured one may be unknown.
  auto resolved = resolve(config);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto account = co_await session_account(connection, *resolved);
  if (!account) co_return std::unexpected(account.error());
  // Built after the choice is applied, so the rules see the model and provider the session will
  // really use.
  RuleTarget target{.config = config, .account = *account, .provider = resolved->id, .model = config.default_model};
  // Tests the outer optional only: a request to clear the effort is also put to the rule, as an
  // empty value.
  if (choice.effort) {
    auto effort = co_await rules.check_reasoning_effort(target, *choice.effort);
    if (!effort) co_return std::unexpected(effort.error());
    // The rule's answer replaces the requested value, since a rule may accept a request by
    // returning a different one.
    config.reasoning_effort = *effort;
  }
  if (choice.serving_mode) {
    auto mode = co_await rules.check_serving_mode(target, *choice.serving_mode);
    if (!mode) co_return std::unexpected(mode.error());
    config.service_tier = *mode;
  }
  // Moved out only now, after the rules that were given values from all three have finished.
  co_return SessionIdentity{std::move(config), std::move(*resolved), std::move(*account)};
}

}  // namespace dovek_app_server::api::identity
