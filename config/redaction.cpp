#include "config/redaction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "formats/url.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_config::redaction {

namespace {

// ---------------------------------------------------------------------------------------------
// Characters

bool is_key_char(char c) { return dovek_text::is_ascii_alnum(c) || c == '_' || c == '-'; }

bool is_ascii_punct(char c) { return c >= 0x21 && c <= 0x7E && !dovek_text::is_ascii_alnum(c); }
bool is_word_punct(char c) { return is_ascii_punct(c) && c != '-' && c != '.' && c != '_'; }
bool is_token_punct(char c) { return is_word_punct(c) || c == '.'; }

// The narrow blank set of the key/value scan.
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length in bytes of the Unicode White_Space character at `i`, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  auto d = dovek_text::decode(s, i);
  return dovek_text::is_white_space(d.c) ? d.len : 0;
}

bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (white_space_at(s, i)) return true;
  }
  return false;
}

// The index of the first white-space character at or after `from`, or the size.
size_t find_white_space(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (white_space_at(s, i)) return i;
  }
  return s.size();
}

// Words that each carry the white space after them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = white_space_at(s, i)) {
      i += n;
      out.push_back(s.substr(start, i - start));
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

template <class Pred>
std::string_view strip_both(std::string_view w, Pred pred) {
  while (!w.empty() && pred(w.front())) w.remove_prefix(1);
  while (!w.empty() && pred(w.back())) w.remove_suffix(1);
  return w;
}

// Replaces the first occurrence of `core` in `word` and appends the result.
void append_replacing(std::string& out, std::string_view word, std::string_view core) {
  size_t at = word.find(core);
  out.append(word.substr(0, at));
  out.append(kRedactedValue);
  out.append(word.substr(at + core.size()));
}

// ---------------------------------------------------------------------------------------------
// URLs: the only place that talks to the URL parser.

struct ParsedUrl {
  dovek_formats::Url url;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = dovek_formats::Url::parse(text);
  if (!url) return std::nullopt;
  return ParsedUrl{std::move(*url)};
}

std::string redact_parsed_url(dovek_formats::Url url) {
  if (!url.username().empty()) url.set_username(kRedactedUrlPart);
  if (url.has_password()) url.set_password(kRedactedUrlPart);
  if (url.query()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& [name, value] : dovek_formats::parse_form(*url.query()))
      pairs.emplace_back(std::move(name), std::string(kRedactedUrlPart));
    std::string query = dovek_formats::serialize_form(pairs);
    url.set_query(std::string_view(query));
  }
  if (url.fragment()) url.set_fragment(kRedactedUrlPart);
  return url.serialize();
}

// ---------------------------------------------------------------------------------------------
// Steps of redact_value

// The earliest "http://" or "https://" at or after `from`, or npos. One pass: looking for each
// of the two on its own would scan to the end for the one that is absent, once per URL found.
size_t find_http_url(std::string_view text, size_t from) {
  for (size_t at = text.find("http", from); at != std::string_view::npos; at = text.find("http", at + 1)) {
    std::string_view rest = text.substr(at + 4);
    if (rest.starts_with("://") || rest.starts_with("s://")) return at;
  }
  return std::string_view::npos;
}

std::string redact_embedded_urls(std::string_view text) {
  static constexpr std::string_view kStops = "\"'),;]}";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t start = find_http_url(text, pos);
    if (start == std::string_view::npos) break;
    size_t end = start;
    while (end < text.size() && !white_space_at(text, end) && kStops.find(text[end]) == std::string_view::npos) ++end;
    out.append(text.substr(pos, start - pos));
    out.append(redact_url(text.substr(start, end - start)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool is_scheme_char(char c) { return dovek_text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// "scheme://user:password@" of any scheme anywhere in the text: a user name and a password
// that are not empty become "redacted", as in a parsed URL. Covers the URLs that the embedded
// URL step does not parse (other schemes, URLs the parser refuses).
std::string redact_url_credentials(std::string_view s) {
  static constexpr std::string_view kAuthorityStops = "/?#\"'<>()[]{},;";
  std::string out;
  size_t copied = 0;
  for (size_t sep = s.find("://"); sep != std::string_view::npos; sep = s.find("://", sep + 3)) {
    size_t scheme = sep;
    while (scheme > 0 && is_scheme_char(s[scheme - 1])) --scheme;
    while (scheme < sep && !((s[scheme] >= 'a' && s[scheme] <= 'z') || (s[scheme] >= 'A' && s[scheme] <= 'Z')))
      ++scheme;
    if (scheme == sep) continue;
    const size_t auth = sep + 3;
    size_t end = auth;
    while (end < s.size() && !white_space_at(s, end) && kAuthorityStops.find(s[end]) == std::string_view::npos) ++end;
    size_t at = s.substr(auth, end - auth).rfind('@');
    if (at == std::string_view::npos) continue;
    std::string_view userinfo = s.substr(auth, at);
    size_t colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    out.append(s.substr(copied, auth - copied));
    if (!user.empty()) out.append(kRedactedUrlPart);
    if (colon != std::string_view::npos) {
      out.push_back(':');
      if (colon + 1 < userinfo.size()) out.append(kRedactedUrlPart);
    }
    copied = auth + at;
  }
  out.append(s.substr(copied));
  return out;
}

bool ends_unquoted_value(char c) {
  static constexpr std::string_view kStops = "\"&'),;]}";
  return is_blank(c) || kStops.find(c) != std::string_view::npos;
}

size_t unquoted_end(std::string_view s, size_t from) {
  size_t end = from;
  while (end < s.size() && !ends_unquoted_value(s[end])) ++end;
  return end;
}

// The key that ends before the separator at `i`, or empty.
std::string_view key_before(std::string_view s, size_t i) {
  size_t j = i;
  while (j > 0 && is_blank(s[j - 1])) --j;
  if (j == 0) return {};
  char c = s[j - 1];
  size_t end = j;
  if (c == '"' || c == '\'') {
    if (j - 1 == 0) return {};
    end = j - 1;
  }
  size_t begin = end;
  while (begin > 0 && is_key_char(s[begin - 1])) --begin;
  return s.substr(begin, end - begin);
}

bool names_authorization(std::string_view key) {
  return dovek_text::to_ascii_upper(key).find("AUTHORIZATION") != std::string::npos;
}

std::string redact_key_values(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 1;
  while (i < s.size()) {
    if (s[i] != '=' && s[i] != ':') {
      ++i;
      continue;
    }
    std::string_view key = key_before(s, i);
    if (key.empty() || !is_secret_key_name(key) || i + 1 >= s.size()) {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (k < s.size() && is_blank(s[k])) ++k;
    if (k >= s.size()) {
      ++i;
      continue;
    }
    size_t value_begin, value_end;
    if (s[k] == '"') {
      value_begin = k + 1;
      value_end = value_begin;
      for (;; ++value_end) {
        if (value_end >= s.size()) break;
        if (s[value_end] != '"') continue;
        size_t backslashes = 0;
        while (value_end - backslashes > value_begin && s[value_end - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
    } else if (s[k] == '\'') {
      value_begin = k + 1;
      value_end = s.find('\'', value_begin);
      if (value_end == std::string_view::npos) value_end = s.size();
    } else {
      value_begin = k;
      value_end = unquoted_end(s, k);
      // "Authorization: Basic <credentials>": the scheme word stays, the credentials go.
      if (value_end - value_begin == 5 && dovek_text::istarts_with_ascii(s.substr(value_begin), "basic") &&
          names_authorization(key)) {
        size_t m = value_end;
        while (m < s.size() && is_blank(s[m])) ++m;
        size_t cred_end = unquoted_end(s, m);
        if (cred_end > m) {
          value_begin = m;
          value_end = cred_end;
        }
      }
    }
    std::string_view value = s.substr(value_begin, value_end - value_begin);
    if (value == kRedactedValue || value == kRedactedUrlPart) {
      ++i;
      continue;
    }
    out.append(s.substr(copied, value_begin - copied));
    out.append(kRedactedValue);
    copied = value_end;
    i = std::max(value_end, i + 1);
  }
  out.append(s.substr(copied));
  return out;
}

bool all_key_chars(std::string_view s) { return std::all_of(s.begin(), s.end(), is_key_char); }

// Published prefixes: GitHub classic (personal access, OAuth, user-to-server, server-to-server,
// refresh) and fine-grained tokens, OpenAI-style secret keys, AWS long-term access key ids.
bool is_token_shape(std::string_view core) {
  if (core.size() <= 2 || !all_key_chars(core)) return false;
  static constexpr std::array<std::string_view, 5> kGithubClassic = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
  for (std::string_view p : kGithubClassic) {
    if (core.starts_with(p) && core.size() >= 20) return true;
  }
  if (core.starts_with("github_pat_") && core.size() >= 24) return true;
  if (core.starts_with("sk-") && core.size() >= 20) return true;
  if (core.size() == 20 && core.starts_with("AKIA")) {
    return std::all_of(core.begin() + 4, core.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  }
  return false;
}

std::string redact_token_shapes(std::string_view text) {
  std::string out;
  for (std::string_view word : words(text)) {
    std::string_view core = strip_both(dovek_text::trim_end_white_space(word), is_token_punct);
    if (is_token_shape(core)) append_replacing(out, word, core);
    else out.append(word);
  }
  return out;
}

}  // namespace

bool is_secret_key_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kFragments = {
      "TOKEN",   "KEY",     "APIKEY", "API_KEY",  "AUTH",   "COOKIE",    "JWT",
      "PRIVATE", "SESSION", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"};
  std::string upper = dovek_text::to_ascii_upper(name);
  return std::any_of(kFragments.begin(), kFragments.end(),
                     [&](std::string_view f) { return upper.find(f) != std::string::npos; });
}

std::string redact_env_pair(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  if (is_secret_key_name(name)) out.append(kRedactedValue);
  else out += redact_value(value);
  return out;
}

std::string redact_authorization(std::string_view text) {
  static constexpr std::string_view kWord = "bearer ";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t found = std::string_view::npos;
    for (size_t i = pos; i + kWord.size() <= text.size(); ++i) {
      if (dovek_text::istarts_with_ascii(text.substr(i), kWord)) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append("Bearer <redacted>");
    pos = find_white_space(text, found + kWord.size());
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_url(std::string_view text) {
  std::optional<ParsedUrl> parsed = parse_url(text);
  if (!parsed) return redact_authorization(text);
  return redact_parsed_url(std::move(parsed->url));
}

std::string redact_jwts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : words(text)) {
    std::string_view core = strip_both(dovek_text::trim_end_white_space(word), is_word_punct);
    bool jwt = core.size() > 2 && core.starts_with("eyJ") && std::count(core.begin(), core.end(), '.') == 2;
    if (jwt) append_replacing(out, word, core);
    else out.append(word);
  }
  return out;
}

std::string redact_value(std::string_view text) {
  std::string result;
  // Only a text without white space is taken whole as a URL: the parser would take the words
  // after a URL into its path, where no later step looks.
  std::optional<ParsedUrl> whole = has_white_space(text) ? std::nullopt : parse_url(text);
  if (whole) {
    bool has_host = whole->url.host().has_value();
    // A colon-joined word (a scheme, a colon and a part without an authority) with no query and
    // no fragment has nothing the URL step hides, and comes back as written: its serialized form
    // would lower-case the scheme, percent-encode the rest and resolve dot segments of a path,
    // which would count as a change.
    bool nothing_to_hide = !has_host && !whole->url.query() && !whole->url.fragment();
    result = nothing_to_hide ? std::string(text) : redact_parsed_url(std::move(whole->url));
    // "password:hunter2" parses as a URL of scheme "password"; a value without an authority
    // still goes through the key/value scan so such a pair does not pass whole.
    if (!has_host) result = redact_key_values(result);
  } else {
    result = redact_url_credentials(redact_embedded_urls(redact_authorization(text)));
    if (!result.empty()) result = redact_key_values(result);
  }
  return redact_token_shapes(redact_jwts(result));
}

bool contains_likely_secret(std::string_view text) { return redact_value(text) != text || redact_jwts(text) != text; }

}  // namespace dovek_config::redaction
