#include "dovek-remote/relay.h"

#include "dovek-core/api_http.h"
#include "formats/url.h"

namespace dovek_remote::relay {

std::expected<Relay, Error> Relay::create(std::string_view address) {
  auto invalid = [&] { return std::unexpected(Error::failed(std::string(address) + " is not a valid relay address")); };
  auto url = dovek_formats::Url::parse(address);
  if (!url || !url->host() || url->host()->empty()) return invalid();
  // Plain http only where the gateway's client would send its token over it: this machine.
  if (url->scheme() == "http" && dovek_core::api_http::plain_http_credential_error(address)) return invalid();
  if (url->scheme() != "https" && url->scheme() != "http") return invalid();
  return Relay(url->serialize());
}

}  // namespace dovek_remote::relay
