/*
 * Answers the plugin tools' search, install and connection requests. A search or an install first
 * takes the account of a fresh credential, then opens a client that must belong to the same
 * account and reads the catalog and the installation list in a task that a cancellation can leave
 * behind. An install goes on to ask a person, opens a second client and makes one write, whose
 * result becomes a status for the model. A connection request is checked for someone to ask and
 * then handed on. Blocking service calls run on the settings' blocking executor while the
 * coroutine waits.
 */
#include "dovek-runtime/plugins/management/service.h"

#include <limits>

#include "async/race.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/management/catalog.h"
#include "dovek-runtime/plugins/management/connection_ui.h"
#include "dovek-runtime/plugins/management/connections.h"
#include "dovek-runtime/plugins/service.h"
#include "dovek-tools/approval.h"
#include "http/grpc_status.h"
#include "log/log.h"

namespace dovek_runtime::plugins::management {

namespace {

namespace code = dovek_http::grpc_status::code;

namespace pv1 = dovek_plugins_protocol::v1;
namespace json = dovek_formats::json;
using dovek_execution_contracts::cancel::CancelToken;

constexpr std::string_view kTarget = "dovek_runtime::plugins::management";
constexpr size_t kMaxQueryBytes = 256;

// The result of one full read. catalog_view fills it only after checking that each installation
// carries this organization_id, so its users need not compare organizations again.
struct CatalogView {
  std::string organization_id;
  std::vector<pv1::Package> packages;
  std::vector<pv1::Installation> installations;
};

// A client with the token it was opened with. The token is kept because the renewal in
// catalog_view starts from the one in use.
struct Connected {
  PluginClient client;
  std::string token;
};

json::Value status(std::string_view s) { return json::Object{{"status", std::string(s)}}; }
json::Value status(std::string_view s, std::string_view message) {
  return json::Object{{"message", std::string(message)}, {"status", std::string(s)}};
}

json::Value services(const pv1::Package& entry) {
  json::Array out;
  for (auto s : catalog::required_services(entry)) out.emplace_back(s);
  return out;
}

// A credential provider's refusal reaches the model as its own text; everything else as the one
// fixed sentence.
std::string credential_failure(const Error& e) {
  if (e.kind() == Error::Kind::CredentialProvider) return e.to_string();
  return tool_error(e);
}

// Opens a client on a newly requested credential, but only for the account the operation began
// with. `refused` is a token the service has turned down and goes to the provider as it is; a
// first opening passes nullopt.
[[nodiscard]] dovek_async::Async<std::expected<Connected, Error>> client_for(ManagementSettings s, std::string account,
                                                                             std::optional<std::string> organization,
                                                                             std::optional<std::string> refused) {
  if (!s.credentials) co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::not_logged_in()));
  auto asking = s.credentials->credential(std::move(refused));
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  // The credential is asked for again on each opening, so the login may have changed since
  // account_of ran. Without this check an operation begun for one account could read or install
  // under another.
  if (credential->account != account)
    co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::account_changed()));
  // The lambda owns copies of all it uses, so the blocking thread does not reach into this
  // coroutine's frame. The token is copied, not moved, because it is returned beside the client
  // below.
  auto connecting = dovek_async::run_blocking(
      s.blocking, [org = std::move(organization), url = s.managed_agents_url, token = credential->token,
                   ca = s.test_ca_file] { return connect(org, url, token, ChannelOptions{.test_ca_file = ca}); });
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(Error::plugin(std::move(connected.error())));
  co_return Connected{std::move(*connected), std::move(credential->token)};
}

// Settings by value: a task that is raced against a cancellation may outlive the service.
[[nodiscard]] dovek_async::Async<std::expected<CatalogView, Error>> catalog_view(ManagementSettings s,
                                                                                 std::string account) {
  auto opening = client_for(s, account, s.organization, std::nullopt);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Connected current = std::move(*opened);
  // Three callbacks drive the read: one makes the call, one recognises a refused token, one opens
  // a new client and returns its token. They may capture locals by reference because the whole
  // exchange is awaited inside this coroutine.
  auto reading = dovek_auth::fresh_token::with_fresh_token(
      current.token,
      [&](std::string) {
        // The token argument goes unused since the client was already opened with it. The client
        // comes back paired with the result, so the list call below continues on the one that made
        // the successful read.
        return dovek_async::run_blocking(s.blocking, [c = current.client]() mutable {
          auto read = plugins::catalog(c);
          return std::make_pair(std::move(c), std::move(read));
        });
      },
      [](const auto& ran) {
        const auto& read = ran.second;
        // Only an unauthenticated reply counts as a refused token. A connection failure or any
        // other code is returned as the result, since a new token would not help it.
        return !read && read.error().kind() == PluginError::Kind::RequestFailed &&
               read.error().code() == code::kUnauthenticated;
      },
      [&](std::string refused) -> dovek_async::Async<std::expected<std::string, Error>> {
        auto reopening = client_for(s, account, s.organization, std::move(refused));
        auto reopened = co_await std::move(reopening);
        if (!reopened) co_return std::unexpected(std::move(reopened.error()));
        // The next attempt takes its client from `current`, so it must be replaced before the new
        // token is returned; otherwise the retry would repeat the call with the refused one.
        current = std::move(*reopened);
        co_return current.token;
      });
  auto called = co_await std::move(reading);
  // There are two layers of failure: this one means no new client could be opened, the one two
  // lines down means the catalog call itself failed.
  if (!called) co_return std::unexpected(std::move(called.error()));
  auto [client, read] = std::move(*called);
  if (!read) co_return std::unexpected(Error::plugin(std::move(read.error())));
  // This call stands outside the token renewal: an error here, a refused token included, ends the
  // view.
  auto listing = dovek_async::run_blocking(s.blocking, [c = client] { return plugins::list(c); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(Error::plugin(std::move(listed.error())));
  // One installation of another organization rejects the whole view instead of being dropped, so a
  // mixed reply never reaches the search or the install decision.
  for (const auto& i : *listed)
    if (i.organization_id != read->organization_id)
      co_return std::unexpected(Error::plugin(PluginError::invalid_response("installation organization")));
  co_return CatalogView{std::move(read->organization_id), std::move(read->packages), std::move(*listed)};
}

// The account of a fresh credential, or the text the model gets instead.
[[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> account_of(ManagementSettings s) {
  if (!s.credentials) co_return std::unexpected(tool_error(Error::auth(dovek_auth::error::AuthError::not_logged_in())));
  auto asking = s.credentials->credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(credential_failure(credential.error()));
  co_return std::move(credential->account);
}

// `work` in a task of its own raced against the token: an await on blocking work must not be torn
// down. Cancelled: nothing.
template <class T>
dovek_async::Async<std::optional<T>> unless_cancelled(dovek_async::Async<T> work, const CancelToken& cancel) {
  // The task goes on the caller's own executor. When the token wins the race, the task is left to
  // finish by itself, so `work` must own what it uses.
  auto here = co_await dovek_async::current_executor();
  auto task = dovek_async::spawn(here, std::move(work));
  std::optional<T> out;
  auto race = dovek_async::first_of(cancel.cancelled(), dovek_async::into(task.join(), out));
  co_await std::move(race);
  // Cancellation wins even if the work finished first: a result already in `out` is dropped, and
  // the caller sees the same nothing as when the work was still running.
  if (cancel.is_cancelled()) out.reset();
  co_return out;
}

// Takes settings and query by value because it runs under unless_cancelled and may go on after
// search has answered.
dovek_async::Async<ToolAnswer> search_body(ManagementSettings s, std::string query) {
  auto who = co_await account_of(s);
  if (!who) co_return std::unexpected(std::move(who.error()));
  auto view = co_await catalog_view(s, *who);
  if (!view) co_return std::unexpected(tool_error(view.error()));
  co_return catalog::search(view->organization_id, view->packages, view->installations, query);
}

// A missing prompter counts the same as one with nobody behind it.
bool asks_a_person(const ManagementSettings& s) { return s.prompter && s.prompter->asks_a_person(); }

}  // namespace

std::shared_ptr<const dovek_tools::plugin_management::PluginManagement> for_session(
    std::shared_ptr<const dovek_config::Config> config,
    std::shared_ptr<const credentials::CredentialProvider> credentials,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter, bool shows_prompts,
    dovek_async::Executor blocking) {
  if (!credentials || !config) return nullptr;
  std::shared_ptr<const dovek_tools::service_connection::ServiceConnectionUi> ui;
  // The prompter is copied here and moved into the settings only afterwards, so this must stay
  // ahead of the return. Without a connection_ui, request_connection answers approval_required.
  if (shows_prompts && prompter) ui = std::make_shared<connection_ui::ApprovalConnectionUi>(config, prompter);
  return std::make_shared<PluginManagementService>(
      ManagementSettings{.managed_agents_url = std::string(config->resolved_managed_agents_url()),
                         .organization = config->integrations ? config->integrations->organization : std::nullopt,
                         .credentials = std::move(credentials),
                         .connection_ui = std::move(ui),
                         .prompter = std::move(prompter),
                         .blocking = std::move(blocking),
                         .test_ca_file = std::nullopt});
}

std::string tool_error(const Error& error) {
  dovek_log::warn(kTarget, "plugin management unavailable", {{"error", error.to_string()}});
  return std::string(kUnavailable);
}

// Reports "installed" only when the reply proves it, and "failed" or "conflict" only for the codes
// listed. Everything else, a mismatched success included, becomes "outcome_unknown", because the
// write may have taken effect and nobody should repeat it blindly.
json::Value install_outcome(const std::expected<pv1::Installation, PluginError>& result,
                            const std::string& organization_id, const std::string& plugin_id,
                            const std::string& revision, int64_t expected_generation) {
  if (result) {
    // An install must raise the generation by exactly one: with 3 expected before the write, 4
    // passes and 3 or 5 does not. The limit test comes first because adding one to the largest
    // int64_t would overflow, which is undefined for signed integers.
    const bool next =
        expected_generation < std::numeric_limits<int64_t>::max() && result->generation == expected_generation + 1;
    // The reply must name the organization, plugin and revision that were asked for; a success for
    // anything else falls through to "outcome_unknown".
    if (result->organization_id == organization_id && result->plugin_id == plugin_id && result->revision == revision &&
        next) {
      return json::Object{
          {"activation", "next_user_turn"},
          {"message",
           "Installed. Account connections require separate authorization; capability availability is checked next "
           "user turn."},
          {"organization_id", result->organization_id},
          {"plugin_id", result->plugin_id},
          {"revision", result->revision},
          {"status", "installed"},
      };
    }
  } else if (result.error().kind() == PluginError::Kind::RequestFailed) {
    switch (result.error().code()) {
      case code::kInvalidArgument:
      case code::kNotFound:
      case code::kPermissionDenied:
      case code::kFailedPrecondition:
      case code::kUnauthenticated:
        return status("failed",
                      "The installation was rejected. Refresh authentication/catalog before requesting again.");
      case code::kAborted:
        return status("conflict", "Installation state changed. No retry was made; inspect /plugins.");
      default:
        break;
    }
  }
  return status("outcome_unknown",
                "The installation may have committed. Inspect /plugins before further action; the write was not "
                "retried.");
}

dovek_async::Async<ToolAnswer> PluginManagementService::search(std::string query, CancelToken cancel) const {
  // The limit counts bytes, not characters: 256 pass and 257 are refused. It is checked before any
  // credential is asked for or any service call made.
  if (query.size() > kMaxQueryBytes) co_return std::unexpected(std::string("Search query is limited to 256 bytes"));
  auto answer = co_await unless_cancelled(search_body(s_, std::move(query)), cancel);
  if (!answer) co_return status("cancelled");
  co_return std::move(*answer);
}

dovek_async::Async<ToolAnswer> PluginManagementService::request_install(std::string plugin_id, std::string revision,
                                                                        std::string reason, CancelToken cancel) const {
  // Checked first, so a session with nobody to ask causes no credential request and no service
  // call.
  if (!asks_a_person(s_))
    co_return status("approval_required", "Installation requires interactive root chat. Do not install through shell.");
  // All three texts are checked before they reach the catalog lookup or the person's prompt. The
  // loop goes over pointers to avoid copying the strings.
  for (const std::string* text : {&plugin_id, &revision, &reason})
    if (auto ok = catalog::validate_text(*text, catalog::kTextLimit); !ok) co_return std::unexpected(ok.error());
  auto who = co_await account_of(s_);
  if (!who) co_return std::unexpected(std::move(who.error()));
  auto viewing = co_await unless_cancelled(catalog_view(s_, *who), cancel);
  if (!viewing) co_return status("cancelled");
  if (!*viewing) co_return std::unexpected(tool_error(viewing->error()));
  // `view` and, below, `entry` point into `viewing`, which lives in the coroutine frame until the
  // end, so both stay valid across the later awaits.
  const CatalogView& view = **viewing;
  const pv1::Package* entry = nullptr;
  // Both id and revision must match: an admitted plugin at another revision is not enough.
  for (const auto& p : view.packages)
    if (p.plugin_id == plugin_id && p.revision == revision) {
      entry = &p;
      break;
    }
  if (!entry) co_return std::unexpected(std::string("Plugin revision is not in the admitted catalog; search again"));
  // Any existing installation of the plugin ends the request before a person is asked. With r1
  // installed, asking for r1 gives already_installed and asking for r2 gives management_required;
  // an upgrade is not made here.
  for (const auto& i : view.installations) {
    if (i.plugin_id != plugin_id) continue;
    const bool same = i.revision == revision;
    co_return json::Object{{"message", "Use /plugins to manage existing installations; no changes were made."},
                           {"required_services", services(*entry)},
                           {"status", same ? "already_installed" : "management_required"}};
  }
  auto preview = catalog::preview(view.organization_id, *entry, reason);
  if (!preview) co_return std::unexpected(std::move(preview.error()));
  dovek_tools::approval::ApprovalRequest request{
      dovek_tools::approval::ApprovalRequest::PluginInstall{"request_plugin_install", std::move(*preview)}};
  auto deciding = s_.prompter->approve(std::move(request), cancel);
  auto decision = co_await std::move(deciding);
  // Tested before the decision, so an approval that arrives together with a cancellation does not
  // install anything.
  if (cancel.is_cancelled()) co_return status("cancelled");
  // Anything but an explicit approval counts as a denial.
  if (decision != dovek_execution_contracts::outcome::ApprovalDecision::Approve) co_return status("denied");
  // Once approved, the write runs to its end: it is not raced against the token.
  auto opening = client_for(s_, *who, view.organization_id, std::nullopt);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(tool_error(opened.error()));
  // The last point where a cancellation can stop the install. Nothing has been written yet, so
  // "cancelled" is still a true answer; past this line the result of the write is reported
  // instead.
  if (cancel.is_cancelled()) co_return status("cancelled");
  // The generation read with the catalog before the person was asked, deliberately not read again:
  // it ties the write to the state the preview came from, and install_outcome expects one more
  // than it in the reply.
  const int64_t generation = entry->installation_generation;
  auto installing = dovek_async::run_blocking(s_.blocking, [c = opened->client, plugin_id, revision, generation] {
    return plugins::install(c, plugin_id, revision, generation);
  });
  auto installed = co_await std::move(installing);
  auto result = install_outcome(installed, view.organization_id, plugin_id, revision, generation);
  // Each path through install_outcome sets a status, so the lookup can be dereferenced. The
  // services come from the catalog entry, which install_outcome does not see, and are added only
  // to a success.
  if (result.find("status")->as_string() == "installed") result.as_object()["required_services"] = services(*entry);
  co_return result;
}

dovek_async::Async<ToolAnswer> PluginManagementService::request_connection(std::string service_id, std::string reason,
                                                                           CancelToken cancel) const {
  // A connection needs both a person and a prompt to show; for_session leaves the prompt out when
  // the session shows none.
  if (!asks_a_person(s_) || !s_.connection_ui)
    co_return status("approval_required",
                     "Account setup requires interactive root chat. Do not use shell or ask for credentials.");
  connections::Inputs inputs{.credentials = s_.credentials,
                             .connection_ui = s_.connection_ui,
                             .prompter = s_.prompter,
                             .managed_agents_url = s_.managed_agents_url,
                             .blocking = s_.blocking};
  auto requesting =
      connections::request_connection(std::move(inputs), std::move(service_id), std::move(reason), std::move(cancel));
  co_return co_await std::move(requesting);
}

}  // namespace dovek_runtime::plugins::management
