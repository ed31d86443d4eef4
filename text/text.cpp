/*
 * The escapers copy whatever needs no change. The JSON and space-separator forms decode whole
 * characters, since they test code points, yet copy the source bytes, so ill-formed UTF-8 passes
 * through unaltered. The markup, line-end and shell forms go byte by byte, which is enough because
 * the ASCII bytes they look for never occur inside a multi-byte UTF-8 character.
 */
#include "text/text.h"

namespace dovek_text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u4(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

}  // namespace

std::string escape_json_string_contents(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    char32_t c = d.c;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || (c != 0x20 && is_space_separator(c))) append_u4(out, c);
        else out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::string normalise_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops only the CR; the next turn copies its LF. In CR CR LF the first CR has no LF right
    // after it and stays, giving CR LF.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string escape_xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

void append_markup_escaped(std::string& out, std::string_view s, bool apostrophe) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        if (apostrophe) {
          out += "&apos;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

std::string escape_space_separators(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (d.c != 0x20 && is_space_separator(d.c)) append_u4(out, d.c);
    else out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::optional<std::string> shell_quote(std::string_view word) {
  if (word.find('\0') != std::string_view::npos) return std::nullopt;
  // An empty word starts as not plain, so it comes out as '' instead of vanishing from the command
  // line.
  bool plain = !word.empty();
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
    if (!safe) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  return shell_quote_always(word);
}

std::optional<std::string> shell_quote_always(std::string_view word) {
  if (word.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out = "'";
  for (char c : word) {
    // No escape works inside single quotes, so this closes them, adds an escaped apostrophe and
    // reopens them: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace dovek_text
