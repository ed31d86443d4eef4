#include "config/toml_write.h"

#include <cstdio>
#include <limits>

namespace dovek_config::toml_write {

namespace {

// A byte below 0x20 other than tab and line feed, or DEL.
bool is_control(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    if (is_control(c)) return true;
  }
  return false;
}

bool has_run(std::string_view s, char q, size_t n) { return s.find(std::string(n, q)) != std::string_view::npos; }

void append_unicode_escape(std::string& out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", b);
  out += buf;
}

// A basic string with escapes; in the multi-line form line feeds stay and only every third
// double quote of a run is escaped.
std::string escaped_basic(std::string_view s, bool multiline) {
  std::string out = multiline ? "\"\"\"\n" : "\"";
  size_t quotes = 0;
  for (char c : s) {
    if (c != '"') quotes = 0;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      case '"':
        if (!multiline) {
          out += "\\\"";
        } else if (++quotes == 3) {
          out += "\\\"";
          quotes = 0;
        } else {
          out += '"';
        }
        break;
      default:
        if (is_control(c)) append_unicode_escape(out, static_cast<unsigned char>(c));
        else out += c;
    }
  }
  out += multiline ? "\"\"\"" : "\"";
  return out;
}

// The text as it stands between the quotes of a basic string without other escapes: only a tab
// is written as its escape.
std::string tabs_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

}  // namespace

std::string string_value(std::string_view s) {
  const bool control = has_control(s);
  const bool newline = s.find('\n') != std::string_view::npos;
  const bool backslash = s.find('\\') != std::string_view::npos;
  const std::string lead = newline ? "\n" : "";
  if (!control) {
    if (!backslash && s.find('"') == std::string_view::npos && !newline) return "\"" + tabs_escaped(s) + "\"";
    if (s.find('\'') == std::string_view::npos && !newline) return "'" + std::string(s) + "'";
    if (!backslash && !has_run(s, '"', 3)) return "\"\"\"" + lead + tabs_escaped(s) + "\"\"\"";
    if (!has_run(s, '\'', 3)) return "'''" + lead + std::string(s) + "'''";
  }
  return escaped_basic(s, newline);
}

std::string key(std::string_view k) {
  bool bare = !k.empty();
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(k);
  const bool wants_literal = k.find('\\') != std::string_view::npos || k.find('"') != std::string_view::npos;
  if (wants_literal && k.find('\'') == std::string_view::npos && k.find('\n') == std::string_view::npos &&
      !has_control(k)) {
    return "'" + std::string(k) + "'";
  }
  return escaped_basic(k, false);
}

std::string integer(uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw WriteFailure("out-of-range value for u64 type");
  return std::to_string(n);
}

std::string string_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + string_value(items[0]) + "]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + string_value(item) + ",\n";
  out += "]";
  return out;
}

namespace {

void print_values(std::string& out, const Table& t) {
  for (const auto& [k, v] : t.values) out += key(k) + " = " + v + "\n";
}

void print_tables(std::string& out, const Table& t, const std::string& prefix) {
  for (const auto& [k, sub] : t.tables) {
    std::string path = prefix.empty() ? key(k) : prefix + "." + key(k);
    // A table that holds only sub-tables lets them carry the full path.
    const bool header = !sub.values.empty() || sub.tables.empty();
    if (header) {
      out += "\n[" + path + "]\n";
      print_values(out, sub);
    }
    print_tables(out, sub, path);
  }
}

}  // namespace

std::string print(const Table& root) {
  std::string out;
  print_values(out, root);
  print_tables(out, root, "");
  return out;
}

}  // namespace dovek_config::toml_write
