/*
 * Gathers the models of the configured providers for a client's picker. The catalog request reads
 * the configuration and starts one task per provider; each of them detaches a listing and waits
 * for its reply up to a deadline. The listing resolves the provider, gets a token if one is
 * needed, fetches on the blocking pool and turns the result into picker options. A stop token runs
 * from the waiter down to the fetch, and failures along the way collapse into one fixed sentence.
 */
#include "dovek-app-server/api/model_listing.h"

#include <optional>
#include <stop_token>
#include <utility>

#include "async/race.h"
#include "async/reply.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-core/gateway/models_fetch.h"
#include "dovek-core/model_catalog.h"
#include "dovek-runtime/credentials.h"

namespace dovek_app_server::api::models {

namespace v1 = dovek_protocol::v1;
using dovek_core::error::DovekError;
using dovek_core::gateway::models::Model;
using ModelList = std::expected<std::vector<Model>, DovekError>;

namespace {

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

// Parameters are taken by value because the blocking call refers to them from a pool thread; they
// stay in this coroutine's frame until the await has finished.
[[nodiscard]] dovek_async::Async<ModelList> fetch(dovek_async::Executor blocking,
                                                  dovek_config::ResolvedModelProvider provider, std::string token,
                                                  std::stop_token stop) {
  try {
    auto op =
        dovek_async::run_blocking(std::move(blocking), [&] { return list_models_for_client(provider, token, stop); });
    // Awaited inside the try, so an exception that surfaces here becomes an error value and does
    // not escape into the detached listing, which would then send no reply.
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(DovekError(DovekError::Config{e.what()}));
  }
}

[[nodiscard]] dovek_async::Async<Outcome> run_listing(std::string id, dovek_config::Config config, ListingHost host,
                                                      std::stop_token stop) {
  auto provider = config.resolve_model_provider(id);
  if (!provider) co_return unavailable();
  // A starting value that both branches below replace before it is read.
  ModelList models = std::unexpected(DovekError(DovekError::TokenExpired{}));
  if (provider->kind == dovek_config::ModelProviderKind::Ollama) {
    auto op = fetch(host.blocking, *provider, "", stop);
    models = co_await std::move(op);
  } else {
    if (!host.credentials) co_return unavailable();
    // The account named here is the one the whole listing is tied to: the second credential must
    // name it too, and a later renewal is asked for it.
    auto noting = host.credentials->credential(std::nullopt);
    auto noted = co_await std::move(noting);
    if (!noted) co_return unavailable();
    auto asking = host.credentials->credential(std::nullopt);
    auto credential = co_await std::move(asking);
    // The user switched accounts in between: the list would be another account's.
    if (!credential || credential->account != noted->account) co_return unavailable();
    // Only an expired-token error counts as a refusal that calls for a renewed token; other fetch
    // errors come back as the result.
    auto listing = dovek_auth::fresh_token::with_fresh_token(
        credential->token, [&](std::string token) { return fetch(host.blocking, *provider, std::move(token), stop); },
        [](const ModelList& models) { return !models && models.error().is<DovekError::TokenExpired>(); },
        [&](std::string refused) {
          return dovek_runtime::credentials::renewed_token(*host.credentials, std::move(refused), noted->account);
        });
    auto listed = co_await std::move(listing);
    // Two levels can fail: this one is the token handling around the fetch, and the check after
    // the branches covers the fetch itself.
    if (!listed) co_return unavailable();
    models = std::move(*listed);
  }
  if (!models) co_return unavailable();
  std::vector<v1::ModelOption> options;
  for (auto& p : dovek_core::model_catalog::picker_models_for_provider(
           std::move(*models), provider->kind == dovek_config::ModelProviderKind::Ollama, provider->id)) {
    // The window a session of this model works with: the configured capacity wins over the listing.
    auto window = p.model.context_window;
    // Keys join provider and model id with a slash: if "local/m" is configured as 8192 and the
    // listing says 4096, the option carries 8192.
    if (auto configured = config.model_context_windows.find(provider->id + "/" + p.model.id);
        configured != config.model_context_windows.end())
      window = configured->second;
    options.push_back(
        v1::ModelOption{.model = p.model.id, .name = p.label, .description = p.description, .context_window = window});
  }
  co_return options;
}

// The listing may outlive its waiter, who stops it at the deadline.
[[nodiscard]] dovek_async::Async<void> listed(dovek_async::ReplySender<Outcome> reply, std::stop_token stop,
                                              std::string id, dovek_config::Config config, ListingHost host) {
  auto op = run_listing(std::move(id), std::move(config), std::move(host), std::move(stop));
  auto outcome = co_await std::move(op);
  reply.send(std::move(outcome));
}

[[nodiscard]] dovek_async::Async<void> one_provider(std::string id, dovek_config::Config config, ListingHost host,
                                                    std::shared_ptr<std::vector<v1::ProviderModels>> all, size_t i) {
  // The reference stays valid across the awaits because this coroutine holds a share of the
  // vector, which is never resized. Each task writes to its own index, so no lock is needed.
  auto& out = (*all)[i];
  // Copied before the id is moved into the listing below, and set for failures too, so an error
  // still names its provider.
  out.provider = id;
  auto op = list_provider_models(std::move(id), std::move(config), std::move(host));
  auto outcome = co_await std::move(op);
  if (outcome) {
    out.set_models().models = std::move(*outcome);
  } else {
    out.set_error() = std::move(outcome.error());
  }
}

}  // namespace

std::expected<std::vector<Model>, DovekError> list_models_for_client(
    const dovek_config::ResolvedModelProvider& provider, const std::string& token, std::stop_token stop) {
  // This kind takes no key, which matches the empty token that the listing passes for it.
  bool no_key = provider.kind == dovek_config::ModelProviderKind::Ollama;
  return dovek_core::gateway::models::fetch_model_list(dovek_core::gateway::models::models_client(), provider.base_url,
                                                       token, no_key, {}, std::move(stop));
}

dovek_async::Async<Outcome> list_provider_models(std::string provider, dovek_config::Config config, ListingHost host) {
  // Fixed before the first await and before `host` is moved away, so time spent getting started
  // counts against the wait.
  const auto deadline = std::chrono::steady_clock::now() + host.deadline;
  auto ex = co_await dovek_async::current_executor();
  auto channel = dovek_async::reply_channel<Outcome>();
  dovek_async::ReplyReceiver<Outcome> outcome = std::move(channel.second);
  // The listing is told to stop however the wait ends, also when the waiter is aborted (the end
  // of its runtime): the fetch blocks a pool thread and sees no abort but this one.
  struct StopOnExit {
    std::stop_source source;
    ~StopOnExit() { source.request_stop(); }
  } stop;
  // Everything is moved into the detached coroutine, which may run on after this one has returned
  // and so must not refer to its locals.
  dovek_async::detach(ex, listed(std::move(channel.first), stop.source.get_token(), std::move(provider),
                                 std::move(config), std::move(host)));
  auto waiting = outcome.settled_by(deadline);
  if (!co_await std::move(waiting)) {
    // Requested before the last look at the reply, so the fetch is told to end at once and not
    // when this coroutine's locals are destroyed.
    stop.source.request_stop();
    // An outcome that came just as the deadline passed still counts.
    if (auto late = outcome.abandon()) co_return std::move(*late);
    co_return unavailable();
  }
  auto got = outcome.try_receive();
  // The wait can settle without a value, which is reported like any other failure.
  if (!got) co_return unavailable();
  co_return std::move(*got);
}

dovek_async::Async<std::vector<v1::ProviderModels>> list_all_models(dovek_config::Config config, ListingHost host) {
  // The built-in provider has no entry of its own in this loop's map, so it is put in front by
  // hand; the order of the ids fixes the order of the reply.
  std::vector<std::string> ids{std::string(dovek_config::kBuiltinProviderId)};
  for (const auto& [id, _] : config.model_providers) ids.push_back(id);
  // Shared with the tasks, which keep their places whatever order they end in.
  auto out = std::make_shared<std::vector<v1::ProviderModels>>(ids.size());
  auto ex = co_await dovek_async::current_executor();
  std::vector<dovek_async::TaskHandle<void>> running;
  // Each task gets its own copies of the configuration and the host, while the result vector is
  // shared and already has its full size.
  for (size_t i = 0; i < ids.size(); ++i)
    running.push_back(dovek_async::spawn(ex, one_provider(ids[i], config, host, out, i)));
  // All tasks are running by now, so joining them in order adds no waiting: if they take 2, 10 and
  // 5 seconds, the loop ends after about 10.
  for (const auto& task : running) {
    auto op = task.join();
    co_await std::move(op);
  }
  // The results may be moved out only here, after every join, because until then a task could
  // still be writing its place.
  co_return std::move(*out);
}

dovek_async::Async<v1::ModelCatalogResponse> model_catalog(std::shared_ptr<AppServer> app) {
  auto reading = identity::read_session_config(*app);
  auto config = co_await std::move(reading);
  v1::ModelCatalogResponse reply;
  // The defaults are copied out first, since the configuration is moved into the listing in the
  // next step.
  reply.default_model = v1::ModelSelection{.provider = config.default_model_provider, .model = config.default_model};
  auto op =
      list_all_models(std::move(config), {.credentials = app->credential_provider(), .blocking = app->blocking()});
  reply.providers = co_await std::move(op);
  co_return reply;
}

}  // namespace dovek_app_server::api::models
