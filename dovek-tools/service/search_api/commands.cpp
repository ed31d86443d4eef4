/*
 * Turns a read Args into the WebCommands of a request, or stops at the first rule that is broken.
 * Two passes share one Totals: counted() adds up operations from list lengths, and the check()
 * overloads test each record and add the bytes of its strings. The search kinds are counted and
 * checked before the others, and the limits on the whole batch come last, once the totals are
 * complete. Values are moved into the result only after that, so a failure never yields a partly
 * filled WebCommands.
 */
#include "dovek-tools/service/search_api/commands.h"

#include <algorithm>
#include <cmath>

#include "text/text.h"

namespace dovek_tools::search_api {

namespace {

// Bounds all kinds together, whereas kMaxListItems bounds one list; the two happen to be equal but
// apply separately.
constexpr size_t kMaxOperations = 8;
constexpr size_t kMaxDecodedBytes = 16384;
constexpr std::string_view kOversized = "empty or oversized argument string";

using Check = std::expected<void, WebToolError>;

[[nodiscard]] Check fail(std::string_view message) {
  return std::unexpected(WebToolError::invalid(std::string(message)));
}

// The running totals of one batch: operations and bytes of decoded strings.
struct Totals {
  // Raised only by counted(), so its value depends on which lists have been counted so far.
  size_t operations = 0;
  // Raised by the check() overloads and their helpers. Numbers such as recency, id and max_price
  // add nothing.
  size_t decoded = 0;
};

// Measures bytes, and adds to the total only when the string is accepted.
[[nodiscard]] Check sized(std::string_view s, size_t max, Totals& t) {
  if (s.empty() || s.size() > max) return fail(kOversized);
  t.decoded += s.size();
  return {};
}

[[nodiscard]] Check query_text(std::string_view q, Totals& t) {
  // Tested before the size, so a query of three spaces is called blank instead of being accepted
  // as a 3-byte string.
  if (dovek_text::is_blank(q)) return fail("query cannot be blank");
  return sized(q, kMaxQueryBytes, t);
}

[[nodiscard]] Check domains(const std::optional<std::vector<std::string>>& list, Totals& t) {
  if (!list) return {};
  if (list->size() > kMaxDomains) return fail("at most 5 domains");
  for (const auto& d : *list)
    if (auto r = sized(d, kMaxDomainBytes, t); !r) return r;
  return {};
}

[[nodiscard]] Check check(const Query& q, Totals& t) {
  if (auto r = query_text(q.q, t); !r) return r;
  if (auto r = domains(q.domains, t); !r) return r;
  if (q.recency && (*q.recency < kMinRecencyDays || *q.recency > kMaxRecencyDays))
    return fail("recency must be 1-3650 days");
  return {};
}

[[nodiscard]] Check check(const Literature& l, Totals& t) {
  if (auto r = query_text(l.q, t); !r) return r;
  return domains(l.domains, t);
}

[[nodiscard]] Check check(const Places& p, Totals& t) { return query_text(p.q, t); }

[[nodiscard]] Check check(const Shopping& s, Totals& t) {
  if (auto r = query_text(s.q, t); !r) return r;
  // NaN fails the comparison and so the check.
  bool price_ok = !s.max_price || (*s.max_price > 0 && *s.max_price <= kMaxPrice);
  // query_text has already held q to 1024 bytes, so both limits apply: 400 two-byte characters
  // (800 bytes) pass, 401 ASCII letters fail here.
  if (dovek_text::char_count(s.q) > kMaxShoppingChars || !price_ok)
    return fail("shopping query exceeds 400 characters or invalid max_price");
  if (s.condition) {
    if (std::find(std::begin(kConditions), std::end(kConditions), *s.condition) == std::end(kConditions))
      return fail("condition must be new or used");
    t.decoded += s.condition->size();
  }
  if (s.locale) {
    if (std::find(std::begin(kLocales), std::end(kLocales), *s.locale) == std::end(kLocales))
      return fail("unsupported shopping locale");
    t.decoded += 2;
  }
  return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] Check check(const Time& tm, Totals& t) {
  std::string_view o = tm.utc_offset;
  // The length is tested first, so o[0] to o[5] exist when they are read. "+23:59" gives 2*10+3 =
  // 23 and a minute digit of '5', and passes; "+24:00" fails on the hour, "+05:60" on the '6'.
  bool ok = o.size() == 6 && (o[0] == '+' || o[0] == '-') && is_digit(o[1]) && is_digit(o[2]) && o[3] == ':' &&
            is_digit(o[4]) && is_digit(o[5]) && (o[1] - '0') * 10 + (o[2] - '0') <= 23 && o[4] <= '5';
  if (!ok) return fail("utc_offset must be signed HH:MM, up to 23:59");
  t.decoded += o.size();
  return {};
}

[[nodiscard]] Check check(const Open& o, Totals& t) { return sized(o.ref_id, kMaxRefBytes, t); }

[[nodiscard]] Check check(const Click& c, Totals& t) {
  if (auto r = sized(c.ref_id, kMaxRefBytes, t); !r) return r;
  // The id is unsigned, so only the upper end needs a test; 0 passes.
  if (c.id > kMaxLinkId) return fail("link id must be 0-999");
  return {};
}

[[nodiscard]] Check check(const Find& f, Totals& t) {
  // Both strings are tested before either is added, so a bad pattern leaves the total without its
  // ref_id.
  if (f.ref_id.empty() || f.ref_id.size() > kMaxRefBytes || f.pattern.empty() || f.pattern.size() > kMaxFindBytes)
    return fail(kOversized);
  t.decoded += f.ref_id.size() + f.pattern.size();
  return {};
}

bool is_ticker_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '^' || c == '-';
}

[[nodiscard]] Check check(const Finance& f, Totals& t) {
  if (auto r = sized(f.ticker, kMaxTickerBytes, t); !r) return r;
  if (!std::all_of(f.ticker.begin(), f.ticker.end(), is_ticker_byte)) return fail("invalid ticker");
  if (f.market) {
    const std::string& m = *f.market;
    // The && belongs to the last branch only. An empty market passes for crypto and fails for the
    // other kinds; "USD" does the reverse.
    bool ok = f.type == FinanceKind::Crypto
                  ? m.empty()
                  : m.size() == 3 && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!ok) return fail("use an uppercase three-letter market, or an empty market for crypto");
    t.decoded += m.size();
  }
  return {};
}

// A present list holds 1 to 8 items; they count as operations.
template <class T>
[[nodiscard]] Check counted(const std::optional<std::vector<T>>& list, Totals& t) {
  if (!list) return {};
  if (list->empty() || list->size() > kMaxListItems) return fail("supplied command arrays must contain 1-8 items");
  t.operations += list->size();
  return {};
}

// Picks the check() overload by the item type. A new overload must be declared above this
// template: argument-dependent lookup does not search the unnamed namespace, so one placed below
// would not be found.
template <class T>
[[nodiscard]] Check each(const std::optional<std::vector<T>>& list, Totals& t) {
  if (!list) return {};
  for (const auto& item : *list)
    if (auto r = check(item, t); !r) return r;
  return {};
}

template <class T>
std::vector<T> take(std::optional<std::vector<T>>& list) {
  // An absent list becomes an empty vector. Nothing is lost by that, since a present empty list
  // has been refused before this runs.
  return list ? std::move(*list) : std::vector<T>{};
}

}  // namespace

std::expected<WebCommands, WebToolError> commands(Args a) {
  Totals t;
  // Holds the latest result; the || chains stop at the first failure, so r.error() is that
  // failure.
  Check r;
  // The six search kinds: counts first, then the searches together, then each record.
  if (!(r = counted(a.search_query, t)) || !(r = counted(a.news_query, t)) ||
      !(r = counted(a.literature_search_query, t)) || !(r = counted(a.places_query, t)) ||
      !(r = counted(a.shopping_query, t)) || !(r = counted(a.image_query, t)))
    return std::unexpected(r.error());
  // Works only at this point, while operations holds nothing but searches: two web, two news and
  // one image query give 5 and are refused. Counting any other kind earlier would use up this
  // limit.
  if (t.operations > kMaxSearches) return std::unexpected(WebToolError::invalid("at most 4 searches"));
  if (!(r = each(a.search_query, t)) || !(r = each(a.news_query, t)) || !(r = each(a.literature_search_query, t)) ||
      !(r = each(a.places_query, t)) || !(r = each(a.shopping_query, t)) || !(r = each(a.image_query, t)))
    return std::unexpected(r.error());
  // The other kinds, each counted and then checked.
  if (!(r = counted(a.time, t)) || !(r = each(a.time, t)) || !(r = counted(a.open, t)) || !(r = each(a.open, t)) ||
      !(r = counted(a.click, t)) || !(r = each(a.click, t)) || !(r = counted(a.find, t)) || !(r = each(a.find, t)) ||
      !(r = counted(a.finance, t)) || !(r = each(a.finance, t)))
    return std::unexpected(r.error());
  // Catches what the single lists let through: 4 searches and 5 opens make 9, and a call without
  // lists makes 0.
  if (t.operations < 1 || t.operations > kMaxOperations || t.decoded > kMaxDecodedBytes)
    return std::unexpected(WebToolError::invalid("require 1-8 operations and at most 16 KiB decoded strings"));

  WebCommands c;
  c.search_query = take(a.search_query);
  c.news_query = take(a.news_query);
  c.literature_search_query = take(a.literature_search_query);
  c.open = take(a.open);
  c.click = take(a.click);
  c.find = take(a.find);
  // The enumerators start at 0 and the request numbers at 1, so Long (2) becomes 3.
  c.response_length = static_cast<uint32_t>(a.response_length) + 1;
  // The vector returned by take() lives until the loop ends, so its strings can be moved out item
  // by item.
  for (auto& f : take(a.finance))
    c.finance.push_back({std::move(f.ticker), static_cast<uint32_t>(f.type) + 1, std::move(f.market)});
  c.places_query = take(a.places_query);
  c.shopping_query = take(a.shopping_query);
  c.image_query = take(a.image_query);
  c.time = take(a.time);
  return c;
}

}  // namespace dovek_tools::search_api
