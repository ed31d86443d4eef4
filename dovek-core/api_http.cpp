/*
 * Turns two problems with the API's URL into errors: plain http to a host other than loopback, and
 * a redirect answer. Each check returns nullopt when it has nothing to report. A redirect is an
 * error even when no origin can be suggested from its Location.
 */
#include "dovek-core/api_http.h"

#include "formats/url.h"

namespace dovek_core::api_http {

namespace {

std::optional<std::string> suggestion(std::string_view response_url, const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  // Tab and printable ASCII pass; another control byte, or a byte of a UTF-8 letter, leaves the
  // error without a suggestion.
  for (unsigned char c : *location)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  auto base = dovek_formats::Url::parse(response_url);
  if (!base) return std::nullopt;
  // A relative Location such as "/v2" takes the base's origin, so the comparison below yields no
  // suggestion.
  auto target = dovek_formats::Url::parse(*location, &*base);
  if (!target) return std::nullopt;
  if (target->scheme() != "http" && target->scheme() != "https") return std::nullopt;
  if (!target->host() || target->host()->empty()) return std::nullopt;
  std::string origin = target->origin();
  if (origin == base->origin()) return std::nullopt;
  return origin;
}

// The host kind is checked before the "127." prefix, so a name such as "127.example.com" does not
// count as loopback.
bool is_loopback(const dovek_formats::Url& url) {
  if (!url.host()) return false;
  const std::string& host = *url.host();
  if (url.host_kind() == dovek_formats::HostKind::Ipv4) return host.starts_with("127.");
  if (url.host_kind() == dovek_formats::HostKind::Ipv6) return host == "[::1]";
  return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

std::optional<DovekError> plain_http_credential_error(std::string_view url) {
  auto parsed = dovek_formats::Url::parse(url);
  if (!parsed || parsed->scheme() != "http" || is_loopback(*parsed)) return std::nullopt;
  return DovekError(DovekError::Config{"refusing to send the access token over plain http to " +
                                       parsed->host().value_or("") + "; set an https api_url"});
}

std::optional<DovekError> redirect_error(uint16_t status, std::string_view response_url,
                                         const std::optional<std::string>& location) {
  // The whole 3xx range counts, 304 included.
  if (status < 300 || status > 399) return std::nullopt;
  return DovekError(DovekError::ApiUrlRedirect{suggestion(response_url, location)});
}

std::optional<DovekError> redirect_error(const dovek_http::Response& response) {
  return redirect_error(response.status(), response.url(), response.header("Location"));
}

}  // namespace dovek_core::api_http
