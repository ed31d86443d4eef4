#include "fs/path.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace dovek_fs::path {

namespace {

bool allowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Decodes the UTF-8 sequence at `i`; an invalid byte comes back as U+FFFD, one byte long.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + n > s.size()) return 0xFFFD;
  char32_t c = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Printable: not a control, format, surrogate, private-use, unassigned or separator character
// (the plain space excepted), and not a combining mark that would attach to the quote.
bool printable(char32_t c) {
  if (c == ' ') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0':
      out += "\\0";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\'':
      out += "\\'";
      break;
    default:
      if (printable(c)) {
        append_utf8(out, c);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      }
  }
  out += '\'';
  return out;
}

std::expected<void, io::IoError> validate_path_component(std::string_view value, std::string_view label) {
  using io::ErrorKind;
  using io::IoError;
  if (value.empty())
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, std::string(label) + " must not be empty"));
  if (value.size() > kMaxPathComponentBytes) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidInput, std::string(label) + " too long (" + std::to_string(value.size()) +
                                                     " > " + std::to_string(kMaxPathComponentBytes) + " bytes)"));
  }
  for (size_t i = 0; i < value.size();) {
    if (allowed(static_cast<unsigned char>(value[i]))) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = decode_at(value, i, len);
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidInput,
        std::string(label) + " contains disallowed character " + char_literal(c) + "; allowed: [A-Za-z0-9_-]"));
  }
  return {};
}

}  // namespace dovek_fs::path

namespace dovek_fs::path {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::string_view s = p.native();
  std::vector<std::string> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (part == ".") {
      if (first && out.empty()) out.emplace_back(".");
    } else if (!part.empty()) {
      out.emplace_back(part);
    }
    first = false;
    i = j + 1;
  }
  return out;
}

namespace {
std::filesystem::path join_components(const std::vector<std::string>& comps, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    if (comps[k] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += comps[k];
  }
  return out;
}
}  // namespace

std::optional<std::filesystem::path> parent(const std::filesystem::path& p) {
  auto comps = components(p);
  if (comps.empty() || comps.back() == "/") return std::nullopt;
  return join_components(comps, comps.size() - 1);
}

std::optional<std::string> file_name(const std::filesystem::path& p) {
  auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  const std::string& last = comps.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto pc = components(p);
  auto bc = components(base);
  if (bc.size() > pc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i) {
    if (pc[i] != bc[i]) return false;
  }
  return true;
}

std::string to_string_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = decode_at(bytes, i, len);
    if (c == 0xFFFD && len == 1) {
      // One replacement per maximal invalid prefix: skip the continuation bytes that a valid
      // lead byte promised before the sequence broke.
      size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      size_t k = 1;
      if (n > 1 && b >= 0xC2 && b <= 0xF4) {
        while (k < n && i + k < bytes.size()) {
          unsigned char c2 = static_cast<unsigned char>(bytes[i + k]);
          unsigned char lo = 0x80, hi = 0xBF;
          if (k == 1) {
            if (b == 0xE0) lo = 0xA0;
            else if (b == 0xED) hi = 0x9F;
            else if (b == 0xF0) lo = 0x90;
            else if (b == 0xF4) hi = 0x8F;
          }
          if (c2 < lo || c2 > hi) break;
          ++k;
        }
      }
      out += "\xEF\xBF\xBD";
      i += k;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace dovek_fs::path
