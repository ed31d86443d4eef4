/*
 * Checks values before they are used in requests to the storage service: a root URL, an identifier
 * and an organization chosen from the token's claims. The checks report a refusal as false or an
 * empty optional, without saying which condition failed. service_root relies on is_loopback_host
 * to decide whether plain http is acceptable.
 */
#include "dovek-tools/service/storage.h"

#include <arpa/inet.h>

#include "formats/base64.h"
#include "formats/record.h"
#include "formats/uuid.h"

namespace dovek_tools::storage {

bool is_loopback_host(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  in6_addr v6{};
  std::string bare = host.substr(1, host.size() - 2);
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<dovek_formats::Url> service_root(std::string_view text) {
  auto url = dovek_formats::Url::parse(text);
  if (!url) return std::nullopt;
  bool loopback = url->host() && is_loopback_host(*url->host());
  if (url->scheme() == "http") {
    if (!loopback) return std::nullopt;
  } else if (url->scheme() != "https") {
    return std::nullopt;
  }
  if (!url->username().empty() || url->has_password() || url->query() || url->fragment() || url->path() != "/")
    return std::nullopt;
  return std::move(*url);
}

bool is_canonical_id(std::string_view text) {
  auto id = dovek_formats::Uuid::parse(text);
  // The parser may accept other spellings; comparing with the printed form leaves just the
  // canonical one.
  return id && id->to_string() == text;
}

std::optional<std::string> selected_organization(std::string_view token, std::optional<std::string_view> requested) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // With no second dot, find gives npos and the rest of the token is the payload, so two-piece
  // tokens work.
  payload = payload.substr(0, payload.find('.'));
  // Bounds the work before decoding and parsing.
  if (payload.size() > 65536) return std::nullopt;
  auto bytes = dovek_formats::decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto claims = dovek_formats::json::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  const dovek_formats::json::Value* ext = claims->find("ext");
  if (!ext || !ext->is_object()) return std::nullopt;
  std::string candidate;
  if (requested) {
    candidate = std::string(*requested);
  } else {
    const auto* d = ext->find("default_org_id");
    if (!d || !d->is_string()) return std::nullopt;
    candidate = d->as_string();
  }
  const auto* memberships = ext->find("memberships");
  if (!memberships || !memberships->is_array()) return std::nullopt;
  for (const auto& m : memberships->as_array()) {
    if (!m.is_object()) continue;
    const auto* org = m.find("org_id");
    const auto* role = m.find("role");
    // Entries that are malformed or name another organization are skipped. A match without a
    // suitable role does not end the search either, so a later entry for the same organization can
    // still succeed.
    if (!org || !org->is_string() || org->as_string() != candidate) continue;
    if (role && role->is_string() && (role->as_string() == "member" || role->as_string() == "owner")) return candidate;
  }
  return std::nullopt;
}

}  // namespace dovek_tools::storage
