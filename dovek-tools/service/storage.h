#pragma once

// Guards on what the service-backed tools send to the maker's services: endpoint roots,
// canonical identifiers and the organization taken from the access token's claims.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "dovek-tools/service/image_gen.h"
#include "formats/url.h"

namespace dovek_tools::storage {

// True for a URL host that is a loopback address: dotted IPv4 in 127.0.0.0/8, or the IPv6
// address ::1 in brackets. Names (localhost included) are not: what they resolve to is not ours.
bool is_loopback_host(std::string_view host);

// The parsed URL when `text` is the bare root of an https origin, or of a plain-http origin on
// a loopback address (127.x.y.z or [::1]); a port is allowed; nothing otherwise.
std::optional<dovek_formats::Url> service_root(std::string_view text);

// Exactly the lower-case hyphenated form of a UUID.
bool is_canonical_id(std::string_view text);

// The requested organization (or the token's default one) when the token lists it with the
// role "member" or "owner". The token is read, never stored or logged.
std::optional<std::string> selected_organization(std::string_view access_token,
                                                 std::optional<std::string_view> requested);

// Uploads one file to the organization's Storage (multipart, with the idempotency key) and
// gives the file id it answers with. Blocks the calling thread for up to a minute, or until a
// stop request drops it. A 401 is the Unauthenticated status, on which the caller refreshes its
// token.
[[nodiscard]] std::expected<std::string, image_gen::Error> upload(std::string_view storage,
                                                                  std::string_view organization, std::string_view token,
                                                                  std::string_view idempotency_key,
                                                                  std::string_view bytes, std::string_view file_name,
                                                                  std::string_view mime, std::stop_token stop = {});

}  // namespace dovek_tools::storage
