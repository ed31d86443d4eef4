/*
 * Turns configuration data into TOML text in two stages. from_json() walks a parsed JSON object
 * and stores each scalar or string array as already rendered text in a tree of tables; print()
 * then only joins those texts with keys and headers. Both stages recurse once per nested table,
 * and data that cannot be written leaves as a thrown WriteFailure.
 */
#include "config/toml_write.h"

#include <cstdio>
#include <limits>

#include "formats/json_doc.h"

namespace dovek_config::toml_write {

namespace {

// A byte below 0x20 other than tab and line feed, or DEL.
bool is_control(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
  // characters without this cast.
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
  // A TOML reader drops a line feed directly after the opening quotes, so this one never becomes
  // part of the value.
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
          // Five quotes in a row become ""\""": the count restarts after the escape, so three bare
          // quotes never meet inside the text. Up to two may still stand before the closing three,
          // which TOML allows.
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
  // Without this extra line feed, a value that itself begins with one would lose it on reading.
  const std::string lead = newline ? "\n" : "";
  // Only the escaped form can hold control characters, so such text skips the four plainer forms.
  // Their order matters, as each test relies on the earlier ones having failed: it's gives "it's",
  // C:\x gives 'C:\x', and text with both quote kinds but no backslash goes between triple double
  // quotes.
  if (!control) {
    if (!backslash && s.find('"') == std::string_view::npos && !newline) return "\"" + tabs_escaped(s) + "\"";
    if (s.find('\'') == std::string_view::npos && !newline) return "'" + std::string(s) + "'";
    if (!backslash && !has_run(s, '"', 3)) return "\"\"\"" + lead + tabs_escaped(s) + "\"\"\"";
    if (!has_run(s, '\'', 3)) return "'''" + lead + std::string(s) + "'''";
  }
  return escaped_basic(s, newline);
}

std::string key(std::string_view k) {
  // An empty key cannot be bare and ends up as "". A key such as a.b must be quoted too, or it
  // would read back as a path of two keys.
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
  // Keys may not use the multi-line forms, so a line feed is written as \n here.
  return escaped_basic(k, /*multiline=*/false);
}

std::string integer(uint64_t n) {
  // TOML integers are signed 64-bit: 9223372036854775807 is written, one more throws.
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
    // Each segment is quoted on its own, so b.c under a gives a."b.c" and the dot inside the key
    // does not split it.
    std::string path = prefix.empty() ? key(k) : prefix + "." + key(k);
    // A table that holds only sub-tables lets them carry the full path.
    const bool header = !sub.values.empty() || sub.tables.empty();
    // A table with neither values nor sub-tables still gets its header, or it would vanish from
    // the text. For a holding only b, which has values, just [a.b] is printed.
    if (header) {
      out += "\n[" + path + "]\n";
      print_values(out, sub);
    }
    print_tables(out, sub, path);
  }
}

}  // namespace

namespace {

namespace json = dovek_formats::json;

void fill(Table& t, const json::Doc& doc, uint32_t object) {
  // Nodes lie flat in document order: a key directly follows its object, its value follows the
  // key, and the value's next index skips everything nested in it to reach the following key.
  uint32_t i = object + 1;
  for (uint32_t m = 0; m < doc.node(object).count; ++m) {
    std::string_view k = doc.str(i);
    uint32_t v = i + 1;
    const json::Node& n = doc.node(v);
    switch (n.kind) {
      case json::Kind::Null:
        break;
      case json::Kind::Bool:
        t.value(k, boolean(n.b));
        break;
      case json::Kind::U64:
        t.value(k, integer(n.u));
        break;
      case json::Kind::I64:
        t.value(k, std::to_string(n.i));
        break;
      case json::Kind::String:
        t.value(k, string_value(doc.str(v)));
        break;
      case json::Kind::Object:
        // The reference from table() points into a vector that the next sub-table may reallocate.
        // It is used up here before another is added to t.
        fill(t.table(k), doc, v);
        break;
      case json::Kind::Array: {
        std::vector<std::string> items;
        // Elements are counted down rather than compared with an end index; an empty array skips
        // the loop and is written as [].
        for (uint32_t e = v + 1, left = n.count; left > 0; e = doc.node(e).next, --left) {
          if (doc.node(e).kind != json::Kind::String) throw WriteFailure("unsupported array element");
          items.emplace_back(doc.str(e));
        }
        t.value(k, string_array(items));
        break;
      }
      default:
        throw WriteFailure("unsupported value");
    }
    i = n.next;
  }
}

}  // namespace

Table from_json(std::string_view object_text) {
  json::Doc doc = json::Doc::parse(object_text);
  Table root;
  if (doc.empty() || doc.node(0).kind != json::Kind::Object) throw WriteFailure("unsupported value");
  fill(root, doc, 0);
  return root;
}

std::string print(const Table& root) {
  std::string out;
  // Root values must come before any header, since a key printed after [x] would belong to x.
  print_values(out, root);
  print_tables(out, root, "");
  return out;
}

}  // namespace dovek_config::toml_write
