#include "dovek-telemetry/provider.h"

#include <algorithm>
#include <charconv>

#include "config/feature_tables.h"
#include "formats/url.h"

namespace dovek_telemetry::provider {

namespace {

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // An IPv4 host is serialised as four decimal octets.
  size_t dot = host.find('.');
  if (dot == std::string::npos || host.find_first_not_of("0123456789.") != std::string::npos) return false;
  unsigned first = 0;
  auto [p, ec] = std::from_chars(host.data(), host.data() + dot, first);
  return ec == std::errc() && p == host.data() + dot && first == 127 && std::count(host.begin(), host.end(), '.') == 3;
}

}  // namespace

std::string_view Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidEndpoint:
      return "telemetry requires an HTTPS collector base URL (non-loopback HTTP requires allow_insecure_http), "
             "without credentials, query or fragment";
    case Kind::ExporterInit:
      return "telemetry exporter initialization failed";
    case Kind::AlreadyInitialized:
      return "telemetry was already initialized";
    case Kind::ShutdownTimeout:
      return "telemetry shutdown did not complete within its budget";
  }
  return "";
}

std::expected<std::string, Error> validate_endpoint(std::string_view endpoint, bool allow_insecure_http) {
  const Error invalid(Error::Kind::InvalidEndpoint);
  auto url = dovek_formats::Url::parse(endpoint);
  if (!url || !url->host() || url->host()->empty()) return std::unexpected(invalid);
  bool loopback = is_loopback(*url->host());
  if (url->scheme() == "https") {
  } else if (url->scheme() == "http") {
    if (!loopback && !allow_insecure_http) return std::unexpected(invalid);
  } else {
    return std::unexpected(invalid);
  }
  if (!url->username().empty() || url->has_password() || url->query() || url->fragment())
    return std::unexpected(invalid);
  std::string base = url->serialize();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<void, Error> TelemetryHandle::shutdown() && { return {}; }

std::expected<std::optional<TelemetryHandle>, Error> init(const dovek_config::TelemetryConfig& config) {
  if (!config.enabled) return std::nullopt;
  auto base = validate_endpoint(config.endpoint, config.allow_insecure_http);
  if (!base) return std::unexpected(base.error());
  return std::unexpected(Error(Error::Kind::ExporterInit));
}

}  // namespace dovek_telemetry::provider
