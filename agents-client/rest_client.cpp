#include "agents-client/rest_client.h"

#include "async/task.h"
#include "formats/errors.h"
#include "formats/url.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_agents_client::client {

namespace {

constexpr std::string_view kTarget = "dovek_agents_client::client";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kListTimeout = std::chrono::seconds(15);

// The origin a redirect points to, when it is a readable http(s) URL on another origin.
std::optional<std::string> suggested_api_url(std::string_view request_url, const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  for (unsigned char c : *location)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  auto base = dovek_formats::Url::parse(request_url);
  if (!base) return std::nullopt;
  auto target = dovek_formats::Url::parse(dovek_text::trim_white_space(*location), &*base);
  if (!target || (target->scheme() != "http" && target->scheme() != "https")) return std::nullopt;
  if (!target->host() || target->host()->empty()) return std::nullopt;
  std::string origin = target->origin();
  if (origin == base->origin()) return std::nullopt;
  return origin;
}

// A listing is a few connectors: a body beyond this is refused rather than held in memory.
constexpr size_t kMaxListingBytes = 8 * 1024 * 1024;

[[nodiscard]] std::expected<std::string, dovek_http::Error> read_capped(dovek_http::Response& response) {
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    if (body.size() + (*chunk)->size() > kMaxListingBytes)
      return std::unexpected(dovek_http::Error{dovek_http::ErrorKind::Body, response.url(),
                                               "response body exceeds " + std::to_string(kMaxListingBytes) + " bytes"});
    body += **chunk;
  }
}

}  // namespace

std::expected<ManagedAgentsClient, AgentsError> ManagedAgentsClient::with_root_ca(std::string_view base_url,
                                                                                  std::optional<std::string> root_pem) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The HTTP layer trusts the system's roots only; a bundle of extra roots cannot be honoured.
  if (root_pem)
    return std::unexpected(AgentsError::Http{
        {dovek_http::ErrorKind::Builder, base, "extra root certificates are not supported by this build"}});
  dovek_http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.follow_redirects = false;
  return ManagedAgentsClient(std::move(base), dovek_http::Client(options));
}

std::expected<dovek_http::Response, AgentsError> check_response(dovek_http::Response response) {
  uint16_t status = response.status();
  if (status >= 300 && status <= 399)
    return std::unexpected(AgentsError::ApiUrlRedirect{suggested_api_url(response.url(), response.header("Location"))});
  if (status == 401) return std::unexpected(AgentsError::TokenExpired{});
  if (status < 200 || status > 299) {
    auto body = response.text();
    return std::unexpected(AgentsError::Api{status, body ? dovek_text::lossy_utf8(*body) : std::string()});
  }
  return response;
}

std::expected<std::vector<wire::ManagedConnection>, AgentsError> ManagedAgentsClient::list_mcp_services_blocking(
    const std::string& token) const {
  dovek_http::ClientOptions options = client_.options();
  options.timeout = kListTimeout;
  dovek_http::Client client(options);
  dovek_http::Request request{"GET", base_url_ + "/v1/mcp-services", {{"Authorization", "Bearer " + token, true}}, {}};
  auto sent = client.send(request);
  if (!sent) return std::unexpected(AgentsError::Http{std::move(sent.error())});
  auto checked = check_response(std::move(*sent));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto body = read_capped(*checked);
  if (!body) return std::unexpected(AgentsError::Http{std::move(body.error())});
  auto listed = wire::read_managed_connections(
      *body, [](const dovek_formats::ReadError&) { dovek_log::warn(kTarget, "Skipping malformed managed connector"); });
  if (!listed)
    return std::unexpected(
        AgentsError::Http{{dovek_http::ErrorKind::Decode, checked->url(), listed.error().to_string()}});
  return std::move(*listed);
}

dovek_async::Async<std::expected<std::vector<wire::ManagedConnection>, AgentsError>>
ManagedAgentsClient::list_mcp_services(std::string token, dovek_async::Executor blocking) const {
  auto op = dovek_async::run_blocking(
      std::move(blocking), [self = *this, token = std::move(token)] { return self.list_mcp_services_blocking(token); });
  co_return co_await std::move(op);
}

}  // namespace dovek_agents_client::client
