/*
 * Answers a lookup by waiting for the session's readiness, requesting the server's catalog and
 * scanning its providers in the order listed. The first model whose display name equals the key
 * ends the scan. A provider's own error does not stop it: the text is kept if the key belongs to
 * that provider, and reported once the scan finds no match.
 */
#include "dovek-chat/session/model_record.h"

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"

namespace dovek_chat::session::model_record {

namespace v1 = dovek_protocol::v1;

namespace {

constexpr std::string_view kOwnProvider = "velmora";
constexpr std::string_view kNoCatalog = "The Dovek server did not list its models";

// Whether `key` names a model of `provider`.
bool of_provider(std::string_view key, std::string_view provider) {
  // A key without a slash belongs here: "m1" passes, "acme/m1" does not.
  if (provider == kOwnProvider) return key.find('/') == std::string_view::npos;
  // The size test keeps the index in range, and the slash test keeps "acmeplus/m1" from passing
  // for "acme".
  return key.size() > provider.size() && key.starts_with(provider) && key[provider.size()] == '/';
}

// Builds the name through `display_model`, so the comparison follows the spelling that settings
// display.
std::string key_of(const std::string& provider, const std::string& model) {
  dovek_tui::display::settings::SessionSettings named;
  named.provider = provider;
  named.model = model;
  return named.display_model();
}

}  // namespace

dovek_async::Async<std::expected<std::optional<dovek_tui::status_line::SessionModelRecord>, std::string>> lookup(
    ServerSession& session, std::string key) {
  using Result = std::expected<std::optional<dovek_tui::status_line::SessionModelRecord>, std::string>;
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(std::move(ready.error().message)));
  v1::Request request;
  request.set_model_catalog_request();
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error()).message));
  const auto* catalog = reply->model_catalog_response();
  if (!catalog) co_return Result(std::unexpected(std::string(kNoCatalog)));
  std::optional<std::string> failed;
  for (const auto& provider : catalog->providers) {
    if (const auto* error = provider.error()) {
      if (of_provider(key, provider.provider)) failed = *error;
      continue;
    }
    if (const auto* choices = provider.models())
      for (const auto& m : choices->models)
        if (key_of(provider.provider, m.model) == key)
          co_return Result(dovek_tui::status_line::SessionModelRecord{.context_window = m.context_window});
  }
  if (failed) co_return Result(std::unexpected(std::move(*failed)));
  // The key's provider reported no error, so this is an answer, not a failure.
  co_return Result(std::nullopt);
}

}  // namespace dovek_chat::session::model_record
