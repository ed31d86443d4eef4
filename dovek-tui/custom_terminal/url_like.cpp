/*
 * Decides whether a word is a link, and wraps plain text by columns. is_url_like cuts the
 * punctuation off both ends, tries the word as a URL with a scheme and, if that does not settle
 * it, as a bare host with an optional port. The host is then tested as "localhost", an IPv4
 * address or a domain name. wrap_with_indent stands apart from this and walks the text one decoded
 * character at a time.
 */
#include "dovek-tui/custom_terminal/url_like.h"

#include <algorithm>
#include <array>

#include "dovek-tui/text/width.h"
#include "formats/url.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::custom_terminal::wrapping {

namespace {

// The bytes of a multi-byte UTF-8 character are all 0x80 or more, so trimming byte by byte cannot
// cut into one.
bool is_trimmed(char c) { return is_edge_punctuation(static_cast<unsigned char>(c)); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), dovek_text::is_ascii_digit);
}

// The standard unsigned form: an optional "+" and digits, 0 to 255.
bool is_octet(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return false;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // With its leading zeros gone "007" is "7"; the length is tested first so that stoi never meets
  // a number too large for int.
  return s.size() <= 3 && std::stoi(std::string(s)) <= 255;
}

bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_octet(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_domain(std::string_view host) {
  std::string lower = dovek_text::to_ascii_lower(host);
  if (lower.find('.') == std::string::npos) return false;
  std::vector<std::string_view> labels;
  std::string_view rest = lower;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    labels.push_back(rest.substr(0, dot));
  labels.push_back(rest);
  auto tld = labels.back();
  if (tld.size() < 2 || tld.size() > 63 || !std::all_of(tld.begin(), tld.end(), dovek_text::is_ascii_alpha))
    return false;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    auto l = labels[i];
    if (l.empty() || l.size() > 63) return false;
    if (!std::all_of(l.begin(), l.end(), [](char c) { return dovek_text::is_ascii_alnum(c) || c == '-'; }))
      return false;
    if (!dovek_text::is_ascii_alnum(l.front()) || !dovek_text::is_ascii_alnum(l.back())) return false;
  }
  return true;
}

bool is_web_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> web = {"http", "https", "ws", "wss", "ftp", "ftps"};
  return std::find(web.begin(), web.end(), scheme) != web.end();
}

bool scheme_like(std::string_view s) {
  return !s.empty() && dovek_text::is_ascii_alpha(s[0]) && std::all_of(s.begin(), s.end(), [](char c) {
    return dovek_text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool is_edge_punctuation(char32_t c) {
  constexpr std::string_view set = "!\"'(),.:;<>[]{}";
  // The range is tested before the cast, since U+0128 narrowed to a char would read as "(".
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_url_punctuation(std::string_view token) {
  while (!token.empty() && is_trimmed(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_trimmed(token.back())) token.remove_suffix(1);
  return token;
}

bool is_url_like(std::string_view token) {
  auto t = trim_url_punctuation(token);
  if (t.empty()) return false;
  if (size_t sep = t.find("://"); sep != std::string_view::npos) {
    if (auto url = dovek_formats::Url::parse(t)) {
      bool has_host = url->host() && !url->host()->empty();
      if (!is_web_scheme(url->scheme()) || has_host) return true;
    } else if (scheme_like(t.substr(0, sep)) && sep + 3 < t.size()) {
      return true;
    }
  }
  size_t cut = t.find_first_of("/?#");
  // "/usr/bin" has no host and ends here; past this line `host` holds at least one character,
  // which front() needs.
  if (cut == 0) return false;
  if (cut == std::string_view::npos && !dovek_text::istarts_with_ascii(t, "www.")) return false;
  auto host = t.substr(0, cut);
  if (host.front() != '[') {
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos && colon != 0) {
      auto port = host.substr(colon + 1);
      if (all_digits(port)) {
        // The length test keeps stoul in range. A port that is not all digits stays in the host
        // and makes the host tests fail.
        if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return false;
        host = host.substr(0, colon);
      }
    }
  }
  if (dovek_text::iequals_ascii(host, "localhost")) return true;
  if (is_ipv4(host)) return true;
  return is_domain(host);
}

std::vector<std::string> wrap_with_indent(std::string_view text, size_t width, size_t indent) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // From width 2 up, two columns stay free after the prefix, enough for a wide character: width 3
  // with indent 5 gives one space.
  size_t prefix_len = std::min(width >= 2 ? width - 2 : 0, indent);
  const std::string prefix(prefix_len, ' ');
  std::string line = prefix;
  size_t used = prefix_len;
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    i += d.len;
    char32_t c = d.c;
    size_t w = static_cast<size_t>(text::char_width(c));
    if (w > width - prefix_len) {
      c = dovek_text::kReplacement;
      w = 1;
    }
    if (used + w > width) {
      lines.push_back(std::move(line));
      line = prefix;
      used = prefix_len;
    }
    dovek_text::append_utf8(line, c);
    used += w;
  }
  if (line.size() > prefix_len) lines.push_back(std::move(line));
  return lines;
}

}  // namespace dovek_tui::custom_terminal::wrapping
