/*
 * Decides whether a model may run with a given serving mode or reasoning effort. Each check first
 * settles the cases that need no listing, then gets a token through `catalog_credential` and
 * queries the models on the blocking pool. A check ends with an accepted value, with a replacement
 * when `keep_current` is set, or with an InvalidParams refusal. `GatewayRules` runs the same free
 * functions for a `RuleTarget` and leaves `keep_current` false, so there an unsupported value is
 * refused, not replaced.
 */
#include "dovek-app-server/live/settings_rules.h"

#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-core/gateway/models_provider.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/model_caps.h"

namespace dovek_app_server::live::settings_rules {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_core::gateway::models::Model;

v1::Error invalid(std::string text) { return v1::Error{v1::ErrorCode::InvalidParams, std::move(text)}; }

// The gateway's models as the session's configuration, pointed at `provider`, lists them; none
// when they cannot be listed. Blocking.
std::optional<std::vector<Model>> list_models(const dovek_config::Config& base, const std::string& provider,
                                              const std::string& token) {
  // The session's configuration is shared and const, so the provider is redirected on a copy.
  dovek_config::Config config = base;
  config.default_model_provider = provider;
  auto models = dovek_core::gateway::models::fetch_models(config, token);
  if (!models) return std::nullopt;
  return std::move(*models);
}

std::string_view mode_name(Speed mode) { return mode == Speed::UltraFast ? "Ultra-fast" : "Fast"; }

}  // namespace

// Both parameters are references and `context.account` is read after the suspension, so the
// arguments must outlive the awaited operation. The checks below pass their own by-value
// parameters, which live in the coroutine frame.
dovek_async::Async<std::string> catalog_credential(const GatewayContext& context, const std::string& provider) {
  if (provider != kVelmoraProvider || !context.credentials) co_return std::string();
  auto asking = context.credentials->credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential || credential->account != context.account) co_return std::string();
  co_return std::move(credential->token);
}

dovek_async::Async<std::expected<Speed, v1::Error>> check_serving_mode(GatewayContext context, Request request,
                                                                       Speed mode) {
  // Standard passes before the provider is looked at, so it is accepted everywhere without a
  // gateway request.
  if (mode == Speed::Standard) co_return Speed(Speed::Standard);
  if (request.provider != kVelmoraProvider) {
    if (request.keep_current) co_return Speed(Speed::Standard);
    co_return std::unexpected(invalid(kFastOnlyVelmora));
  }
  auto credential = catalog_credential(context, request.provider);
  std::string token = co_await std::move(credential);
  // The job runs on another executor, so it owns copies of what it needs and shares the
  // configuration.
  auto listing = dovek_async::run_blocking(
      *context.blocking, [config = context.config, provider = request.provider, token = std::move(token)] {
        return list_models(*config, provider, token);
      });
  auto models = co_await std::move(listing);
  if (!models) co_return mode;
  // The first entry with the requested id decides. For a model that lists only standard, Fast
  // becomes Standard when carried over, and is otherwise refused.
  for (const auto& m : *models) {
    if (m.id != request.model) continue;
    for (auto offered : m.supported_serving_modes)
      if (offered == mode) co_return mode;
    if (request.keep_current) co_return Speed(Speed::Standard);
    co_return std::unexpected(invalid(std::string(mode_name(mode)) + " mode is unavailable for " + request.model));
  }
  // A model the gateway does not list keeps the mode asked for.
  co_return mode;
}

dovek_async::Async<std::expected<std::optional<ReasoningEffort>, v1::Error>> check_reasoning_effort(
    GatewayContext context, Request request, std::optional<ReasoningEffort> effort) {
  namespace caps = dovek_runtime::model_caps;
  if (!effort) co_return std::optional<ReasoningEffort>();
  auto credential = catalog_credential(context, request.provider);
  std::string token = co_await std::move(credential);
  auto resolving = dovek_async::run_blocking(
      *context.blocking, [config = context.config, request, effort, token = std::move(token)] {
        // The lister refers to the closure's own copies, so it must not be used after this job
        // returns.
        caps::ModelLister list = [&] { return list_models(*config, request.provider, token); };
        return caps::resolve_effort(request.model, effort, list);
      });
  auto outcome = co_await std::move(resolving);
  // Both accepting outcomes return the effort they carry, which can differ from the one asked: Max
  // for chat-model-smart comes back as Low.
  if (const auto* u = std::get_if<caps::Unchecked>(&outcome)) co_return u->effort;
  if (const auto* c = std::get_if<caps::Checked>(&outcome)) co_return std::optional<ReasoningEffort>(c->effort);
  const auto& refused = std::get<caps::Unsupported>(outcome);
  // The fallback is itself optional, so a model without reasoning ends up with no effort at all.
  if (request.keep_current) co_return refused.fallback;
  // Handled apart, because the message below would otherwise end in an empty list of levels.
  if (refused.allowed.empty()) co_return std::unexpected(invalid(request.model + " does not support reasoning effort"));
  std::string levels;
  for (const auto& level : refused.allowed) {
    if (!levels.empty()) levels += ", ";
    levels += level;
  }
  co_return std::unexpected(invalid(request.model + " does not support reasoning effort " +
                                    std::string(effort->name()) + "; it supports " + levels));
}

GatewayRules::GatewayRules(std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials,
                           std::shared_ptr<const dovek_async::Executor> blocking)
    : credentials_(std::move(credentials)), blocking_(std::move(blocking)) {}

// Copies the configuration and account out of the target, because the context is kept across
// suspensions and shared with the blocking job.
GatewayContext GatewayRules::context_for(const backend::RuleTarget& target) const {
  return GatewayContext{.config = std::make_shared<const dovek_config::Config>(target.config),
                        .account = std::string(target.account),
                        .credentials = credentials_,
                        .blocking = blocking_};
}

dovek_async::Async<std::expected<std::optional<ReasoningEffort>, v1::Error>> GatewayRules::check_reasoning_effort(
    const backend::RuleTarget& target, std::optional<ReasoningEffort> effort) const {
  // The qualified name is needed: unqualified, it would find this member function instead of the
  // free one.
  auto op = settings_rules::check_reasoning_effort(
      context_for(target), Request{.provider = std::string(target.provider), .model = std::string(target.model)},
      effort);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<Speed, v1::Error>> GatewayRules::check_serving_mode(const backend::RuleTarget& target,
                                                                                     Speed mode) const {
  auto op = settings_rules::check_serving_mode(
      context_for(target), Request{.provider = std::string(target.provider), .model = std::string(target.model)}, mode);
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::live::settings_rules
