/*
 * Walks the JSON arguments of a browser tool call, gathers the origins of the web addresses in
 * them, and answers which (server, origin) pairs are approved. The approvals sit in one published
 * set that lookups read as a whole and an approval replaces through change_published.
 */
#include "dovek-mcp/browser.h"

#include "formats/url.h"
#include "text/ascii.h"

namespace dovek_mcp::browser {

namespace json = dovek_formats::json;

// Recurses into array elements and object values, not object keys, and stops at the first refusal.
// `origins` then still holds what was inserted before it, so look at the result before using the
// set.
std::optional<Refusal> collect_browser_origins(const json::Value& value, std::set<std::string>& origins) {
  if (value.is_array()) {
    for (const auto& e : value.as_array())
      if (auto r = collect_browser_origins(e, origins)) return r;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.as_object())
      if (auto r = collect_browser_origins(v, origins)) return r;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.as_string();
  auto url = dovek_formats::Url::parse(s);
  if (url) {
    if (url->scheme() == "http" || url->scheme() == "https") {
      origins.insert(url->origin());
      return std::nullopt;
    }
    return Refusal{s, "scheme '" + url->scheme() + "' is not allowed for browser MCP access"};
  }
  // A string that does not parse is mostly ordinary text and passes. It is refused only when it
  // opens like an absolute address, in upper or lower case.
  for (std::string_view p : {"http://", "https://", "file://", "about:", "chrome:", "data:", "javascript:"})
    if (dovek_text::istarts_with_ascii(s, p)) return Refusal{s, "invalid absolute browser URL: " + url.error().message};
  return std::nullopt;
}

bool BrowserOriginApprovals::contains(const std::string& server, const std::string& origin) const {
  return pairs_.load(std::memory_order_acquire)->contains({server, origin});
}

void BrowserOriginApprovals::allow(std::string server, std::string origin) {
  std::pair<std::string, std::string> pair{std::move(server), std::move(origin)};
  // The callback returns whether the set changed: inserting a pair that is already there gives
  // false.
  dovek_async::change_published(pairs_, [&pair](Pairs& pairs) { return pairs.insert(pair).second; });
}

}  // namespace dovek_mcp::browser
