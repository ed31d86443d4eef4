/*
 * Works out which browser page the user should open to connect accounts, checks that link, and
 * shows it in an approval prompt. The link is worked out again for each prompt, so a bad one ends
 * as an error text before the prompter is asked. It is checked in parsed form and handed on as the
 * parser writes it back.
 */
#include "dovek-runtime/plugins/management/connection_ui.h"

#include "async/awaitable.h"
#include "config/config.h"
#include "config/development.h"
#include "dovek-tools/approval.h"
#include "formats/url.h"

namespace dovek_runtime::plugins::management::connection_ui {

std::string ConnectionUrlError::display() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "Set integrations.connections_url to this environment's browser account-management page.";
    case Kind::Invalid:
      return parser_error;
    case Kind::InsecureScheme:
      return "Account management requires HTTPS or loopback HTTP";
    case Kind::Credentials:
      return "Account management URL must not contain credentials";
  }
  return {};
}

namespace {

// Looks at the parsed host, so it relies on the parser to lower-case names and put IPv6 addresses
// in brackets. The "127." prefix counts only for a host parsed as IPv4; a domain name has to be
// exactly localhost, so localhost.example is turned down.
bool loopback(const dovek_formats::Url& url) {
  using dovek_formats::HostKind;
  const auto& host = url.host();
  if (!host) return false;
  switch (url.host_kind()) {
    case HostKind::Domain:
      return *host == "localhost";
    case HostKind::Ipv4:
      return host->starts_with("127.");
    case HostKind::Ipv6:
      return *host == "[::1]";
    default:
      return false;
  }
}

}  // namespace

std::expected<std::string, ConnectionUrlError> connections_url(const dovek_config::Config& config) {
  namespace dev = dovek_config::development;
  std::string text;
  // A setting that is present but empty still wins over the built-in page, and then fails to
  // parse.
  if (config.integrations && config.integrations->connections_url) {
    text = *config.integrations->connections_url;
  } else {
    // Another managed-agents environment has its own page, which only the configuration knows.
    if (config.resolved_managed_agents_url() != dev::kDefaultManagedAgentsUrl)
      return std::unexpected(ConnectionUrlError{ConnectionUrlError::Kind::NotConfigured, {}});
    // The comparison above is exact: the default address with a slash added at its end does not
    // get this page.
    text = std::string(dev::kDefaultWebAppUrl) + "/plugins?tab=connections";
  }
  auto url = dovek_formats::Url::parse(text);
  if (!url) return std::unexpected(ConnectionUrlError{ConnectionUrlError::Kind::Invalid, url.error().message});
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopback(*url)))
    return std::unexpected(ConnectionUrlError{ConnectionUrlError::Kind::InsecureScheme, {}});
  // has_password is needed for links of the form ":secret@host", where the user name is empty.
  if (!url->username().empty() || url->has_password())
    return std::unexpected(ConnectionUrlError{ConnectionUrlError::Kind::Credentials, {}});
  return url->serialize();
}

dovek_async::Async<std::expected<void, std::string>> ApprovalConnectionUi::wait_for_cancel(
    dovek_tools::service_connection::ServiceConnection connection,
    dovek_execution_contracts::cancel::CancelToken cancel) const {
  // A call cancelled beforehand counts as a closed prompt, not as a failure.
  if (cancel.is_cancelled()) co_return std::expected<void, std::string>{};
  auto url = connections_url(*config_);
  // The kind of error is dropped here; the caller gets one fixed text whichever check failed.
  if (!url)
    co_return std::unexpected(
        std::string("Could not prepare account setup. Check the account-management URL in /plugins."));
  dovek_tools::approval::ApprovalRequest request{dovek_tools::approval::ApprovalRequest::ServiceConnection{
      "request_service_connection", connection.service_id, connection.name, connection.reason, *url}};
  // Whatever the person answers, the prompt has been closed.
  auto asking = prompter_->approve(std::move(request), std::move(cancel));
  co_await std::move(asking);
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_runtime::plugins::management::connection_ui
