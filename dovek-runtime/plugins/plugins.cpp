#include "dovek-runtime/plugins/plugins.h"

#include "dovek-tools/service/grpc_status.h"
#include "formats/url.h"

namespace dovek_runtime::plugins {

std::atomic<uint64_t> INTEGRATIONS_EPOCH{0};

std::string PluginError::to_string() const {
  switch (kind_) {
    case Kind::InvalidEndpoint:
      return "invalid plugin endpoint; use HTTPS or loopback HTTP";
    case Kind::Connect:
      return "could not connect to the plugin service";
    case Kind::AccountDiscovery:
      return "connected account discovery is unavailable";
    case Kind::RequestFailed:
      return "plugin service request failed (" + std::string(dovek_tools::grpc_status::code_description(code_)) + ")";
    case Kind::InvalidResponse:
      return "plugin protocol response is invalid: " + cause_.value_or("");
    case Kind::RevisionVerification:
      return "plugin revision verification failed";
    case Kind::Io:
      return io_ ? io_->message() : std::string();
  }
  return {};
}

namespace {

bool is_loopback_host(const dovek_formats::Url& url) {
  if (!url.host()) return false;
  const std::string& host = *url.host();
  switch (url.host_kind()) {
    case dovek_formats::HostKind::Domain:
      return host == "localhost";
    case dovek_formats::HostKind::Ipv4:
      return host.starts_with("127.");
    case dovek_formats::HostKind::Ipv6:
      return host == "[::1]";
    default:
      return false;
  }
}

}  // namespace

std::expected<dovek_formats::Url, PluginError> endpoint_url(std::string_view text) {
  auto url = dovek_formats::Url::parse(text);
  if (!url) return std::unexpected(PluginError::invalid_endpoint());
  bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && is_loopback_host(*url));
  if (!scheme_ok || !url->username().empty() || url->has_password() || url->query() || url->fragment() ||
      url->has_opaque_path() || url->path() != "/")
    return std::unexpected(PluginError::invalid_endpoint());
  return std::move(*url);
}

}  // namespace dovek_runtime::plugins
