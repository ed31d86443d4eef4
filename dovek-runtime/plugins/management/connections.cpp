/*
 * Carries one request to connect a service from the check of its arguments to a connected, denied,
 * cancelled or timed-out answer. request_connection looks the service up, asks for approval and
 * hands over to watch, which runs the sign-in prompt and repeated listings side by side. The
 * account seen at the start is passed along as `expected`, and later credentials must belong to
 * it. A confirmed connection raises the shared INTEGRATIONS_EPOCH. Denials and timeouts are result
 * objects, while failures come back as error text.
 */
#include "dovek-runtime/plugins/management/connections.h"

#include <atomic>

#include "agents-client/rest_client.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/management/catalog.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/service_connection.h"
#include "formats/url.h"
#include "log/log.h"

namespace dovek_runtime::plugins::management::connections {

namespace {

namespace json = dovek_formats::json;
using dovek_agents_client::wire::ManagedConnection;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_tools::plugin_management::ToolAnswer;

constexpr std::string_view kTarget = "dovek_runtime::plugins::management::connections";
constexpr size_t kMaxServiceIdBytes = 64;

json::Value cancelled() {
  return json::Object{{"message",
                       "Sign-in verification was cancelled. No connection status was confirmed; browser authorization "
                       "may still complete."},
                      {"status", "cancelled"}};
}

// Both ways of finding a service connected, at the first lookup and while polling, end here, so
// neither answers without raising the epoch. `status` tells them apart.
json::Value connection_result(const std::string& service_id, std::string_view status) {
  INTEGRATIONS_EPOCH.fetch_add(1, std::memory_order_acq_rel);
  return json::Object{{"activation", "next_user_turn"},
                      {"message",
                       "The server confirms this account connection. MCP tools refresh next user turn; provider tool "
                       "access has not been tested."},
                      {"service_id", service_id},
                      {"status", std::string(status)}};
}

// The token of a fresh credential of `expected`, or the text the model gets.
[[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> connection_credential(
    std::shared_ptr<const credentials::CredentialProvider> credentials, std::optional<std::string> refused,
    std::string expected) {
  if (!credentials)
    co_return std::unexpected(connection_error(Error::auth(dovek_auth::error::AuthError::not_logged_in())));
  auto asking = credentials->credential(std::move(refused));
  auto credential = co_await std::move(asking);
  if (!credential) {
    // A credential provider's own error text goes back as it is; other kinds are logged and
    // replaced by the fixed sentence.
    if (credential.error().kind() == Error::Kind::CredentialProvider)
      co_return std::unexpected(credential.error().to_string());
    co_return std::unexpected(connection_error(credential.error()));
  }
  // The login can change while a prompt is open. Without this check the list could be read for
  // another account and confirm a connection that the first one does not have.
  if (credential->account != expected)
    co_return std::unexpected(connection_error(Error::auth(dovek_auth::error::AuthError::account_changed())));
  co_return std::move(credential->token);
}

// Runs in full for each poll: it checks the address, makes a client, gets a credential and reads
// the list, so a changed login is noticed at the next lookup.
[[nodiscard]] dovek_async::Async<std::expected<ManagedConnection, std::string>> find_service(Inputs in,
                                                                                             std::string expected,
                                                                                             std::string service_id) {
  if (auto ok = endpoint_url(in.managed_agents_url); !ok)
    co_return std::unexpected(connection_error(Error::plugin(ok.error())));
  auto client = dovek_agents_client::client::ManagedAgentsClient::with_root_ca(in.managed_agents_url, std::nullopt);
  if (!client)
    co_return std::unexpected(
        connection_error(Error::plugin(PluginError::account_discovery(client.error().to_string()))));
  auto first_token = co_await connection_credential(in.credentials, std::nullopt, expected);
  if (!first_token) co_return std::unexpected(std::move(first_token.error()));
  // An expired-token answer leads to a new credential, asked for with the refused token, which has
  // to pass the same account check. The lambdas refer to locals of this coroutine, so `listing`
  // has to be awaited before it returns.
  auto listing = dovek_auth::fresh_token::with_fresh_token(
      std::move(*first_token),
      [&](std::string token) { return client->list_mcp_services(std::move(token), in.blocking); },
      [](const auto& listed) { return !listed && listed.error().is_token_expired(); },
      [&](std::string refused) { return connection_credential(in.credentials, std::move(refused), expected); });
  auto called = co_await std::move(listing);
  if (!called) co_return std::unexpected(std::move(called.error()));
  auto listed = std::move(*called);
  if (!listed)
    co_return std::unexpected(
        std::string("Service discovery is unavailable. Check /plugins and retry; no connection was confirmed."));
  // Goes through the whole list instead of stopping at the first match, because with two entries
  // of the same id there is no telling whose `connected` flag counts.
  std::optional<ManagedConnection> found;
  for (auto& c : *listed) {
    if (c.id != service_id) continue;
    if (found) co_return std::unexpected(std::string("Service catalog contains an ambiguous service ID"));
    found = std::move(c);
  }
  if (!found)
    co_return std::unexpected(std::string("Service is not in your current Velmora service catalog. Check /plugins."));
  co_return std::move(*found);
}

// Reads the list every interval until the service shows as connected, or until `stop` is set.
dovek_async::Async<ToolAnswer> poll(Inputs in, std::string expected, std::string service_id,
                                    std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    // Sleeps first, since the service was found unconnected before the approval. At the default
    // 2000 ms, a limit of 600000 ms leaves room for about 300 listings at most.
    co_await dovek_async::sleep_for(in.poll_interval);
    // The race is over by the time `stop` is set, so this empty error is not read.
    if (stop->load()) co_return std::unexpected(std::string());
    auto found = co_await find_service(in, expected, service_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->connected) co_return connection_result(service_id, "connected");
  }
}

// The sign-in prompt, the time limit and the polling raced; the first to finish decides. Each runs
// in a task of its own, so that the losers' blocking work is never torn down mid-await.
dovek_async::Async<ToolAnswer> watch(Inputs in, std::string expected,
                                     dovek_tools::service_connection::ServiceConnection payload, CancelToken cancel) {
  const std::string service_id = payload.service_id;
  auto here = co_await dovek_async::current_executor();
  // Everything comes in as a by-value parameter, so the coroutine's own frame holds the interface,
  // payload and token for as long as the task runs. A prompt that closes without an error counts
  // as cancelled, whatever made it close.
  auto prompt = [](std::shared_ptr<const dovek_tools::service_connection::ServiceConnectionUi> ui,
                   dovek_tools::service_connection::ServiceConnection p,
                   CancelToken c) -> dovek_async::Async<ToolAnswer> {
    auto closed = co_await ui->wait_for_cancel(std::move(p), std::move(c));
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return cancelled();
  };
  auto prompting = dovek_async::spawn(here, prompt(in.connection_ui, std::move(payload), cancel));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto polling = dovek_async::spawn(here, poll(in, expected, service_id, stop));
  std::optional<ToolAnswer> closed, confirmed;
  // The order matters: the index is tested below, 0 for the prompt, 1 for the time limit and 2 for
  // polling. The limit starts here, so time spent on the approval does not count.
  auto race = dovek_async::first_of(dovek_async::into(prompting.join(), closed), dovek_async::sleep_for(in.time_limit),
                                    dovek_async::into(polling.join(), confirmed));
  const size_t first = co_await std::move(race);
  // The prompt goes at once; a listing under way is left to end on its own.
  prompting.abort();
  // poll looks at this after each sleep, so its task may run on for a while after the answer is
  // given; the shared pointer keeps the flag alive until then.
  stop->store(true);
  if (first == 0 && closed) co_return std::move(*closed);
  if (first == 2 && confirmed) co_return std::move(*confirmed);
  co_return json::Object{{"message",
                          "No connection was confirmed within 10 minutes. Browser authorization may still complete. "
                          "Ask the user before starting another connection request."},
                         {"service_id", service_id},
                         {"status", "timed_out"}};
}

}  // namespace

// `part` counts the characters since the last underscore, so 0 at an underscore means a leading or
// doubled one, and 0 at the end means a trailing one. For "a__b" it goes to 1, back to 0, and the
// second underscore is refused.
bool valid_service_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxServiceIdBytes) return false;
  size_t part = 0;
  for (char c : id) {
    if (c == '_') {
      if (part == 0) return false;
      part = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++part;
  }
  return part > 0;
}

std::string connection_error(const Error& error) {
  dovek_log::warn(kTarget, "service connection unavailable", {{"error", error.to_string()}});
  return std::string(kConnectionUnavailable);
}

dovek_async::Async<ToolAnswer> request_connection(Inputs in, std::string service_id, std::string reason,
                                                  CancelToken cancel) {
  if (auto ok = catalog::validate_text(reason, 512); !ok) co_return std::unexpected(ok.error());
  if (!valid_service_id(service_id))
    co_return std::unexpected(std::string("Use an exact service_id from plugin or MCP discovery"));
  if (cancel.is_cancelled()) co_return cancelled();
  if (!in.credentials)
    co_return std::unexpected(connection_error(Error::auth(dovek_auth::error::AuthError::not_logged_in())));
  auto asking = in.credentials->credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) {
    if (credential.error().kind() == Error::Kind::CredentialProvider)
      co_return std::unexpected(credential.error().to_string());
    co_return std::unexpected(connection_error(credential.error()));
  }
  const std::string expected = credential->account;
  auto found = co_await find_service(in, expected, service_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->connected) co_return connection_result(service_id, "already_connected");
  // The name comes from the server's list and is put before the person, so it goes through the
  // same check as the reason, with a limit of 160.
  if (auto ok = catalog::validate_text(found->display_name, 160); !ok) co_return std::unexpected(ok.error());
  dovek_tools::service_connection::ServiceConnection payload{
      .service_id = service_id, .name = found->display_name, .reason = reason, .sign_in_url = std::nullopt};
  dovek_tools::approval::ApprovalRequest request{dovek_tools::approval::ApprovalRequest::ServiceConnection{
      "request_service_connection", payload.service_id, payload.name, payload.reason, std::nullopt}};
  auto deciding = in.prompter->approve(std::move(request), cancel);
  auto decision = co_await std::move(deciding);
  // Tested before the decision, so that a cancelled request answers "cancelled" even if the
  // prompter returned a denial.
  if (cancel.is_cancelled()) co_return cancelled();
  if (decision != dovek_execution_contracts::outcome::ApprovalDecision::Approve)
    co_return json::Object{{"service_id", service_id}, {"status", "denied"}};
  // The token itself is not used; the call checks that the login is still there and belongs to the
  // same account after the wait for a decision.
  auto still = co_await connection_credential(in.credentials, std::nullopt, expected);
  if (!still) co_return std::unexpected(std::move(still.error()));
  if (cancel.is_cancelled()) co_return cancelled();
  co_return co_await watch(std::move(in), expected, std::move(payload), std::move(cancel));
}

}  // namespace dovek_runtime::plugins::management::connections
