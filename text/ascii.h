#pragma once

// ASCII case, classes and trimming for protocol words (header names, schemes, keywords) and
// line formats: only ASCII bytes are looked at, so UTF-8 text passes through untouched. Unlike
// <cctype>, none of these depends on the locale.

#include <string>
#include <string_view>

namespace dovek_text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// `s` without the bytes of `chars` at its start, at its end, or at both ends.
constexpr std::string_view trim_start_chars(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  return begin == std::string_view::npos ? s.substr(s.size()) : s.substr(begin);
}
constexpr std::string_view trim_end_chars(std::string_view s, std::string_view chars) {
  size_t last = s.find_last_not_of(chars);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}
constexpr std::string_view trim_chars(std::string_view s, std::string_view chars) {
  return trim_end_chars(trim_start_chars(s, chars), chars);
}

// Both ends stripped of ASCII white space (is_ascii_space); other white space stays.
constexpr std::string_view trim_ascii_space(std::string_view s) { return trim_chars(s, " \t\n\v\f\r"); }
// Both ends stripped of spaces and tabs only, as HTTP strips a header value.
constexpr std::string_view trim_space_and_tab(std::string_view s) { return trim_chars(s, " \t"); }
// Every carriage return and line feed at the end removed, in any order.
constexpr std::string_view trim_end_line_breaks(std::string_view s) { return trim_end_chars(s, "\r\n"); }
// One line end removed: a final line feed, with the carriage return before it if there is one.
constexpr std::string_view strip_line_end(std::string_view s) {
  if (!s.ends_with('\n')) return s;
  s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

}  // namespace dovek_text
