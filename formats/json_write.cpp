#include "formats/json_write.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "formats/json_value.h"
#include "text/utf8.h"

namespace dovek_formats {

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the 8 bytes is a control character, '"' or '\\': a byte below 0x20 borrows
// into its high bit, and '"' and '\\' become zero bytes once xor-ed with themselves. Bytes with the
// high bit set (UTF-8) are masked out by ~word.
bool needs_escape(uint64_t word) {
  uint64_t control = word - kEveryByte * 0x20;
  uint64_t quote = (word ^ (kEveryByte * '"')) - kEveryByte;
  uint64_t backslash = (word ^ (kEveryByte * '\\')) - kEveryByte;
  return ((control | quote | backslash) & ~word & kHighBits) != 0;
}

bool is_escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Long texts (conversations, tool output) are written for every request and every transcript
// line: runs of ASCII without escapes are found eight bytes at a time and copied whole. JSON text
// is UTF-8, and a reader refuses a line that is not: each ill-formed sequence of the text is
// written as U+FFFD, so that one stray byte never makes a whole transcript unreadable.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* start = p;
  while (p != end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (!needs_escape(word)) {
        if ((word & kHighBits) == 0) {
          p += 8;
          continue;
        }
      } else if ((word & kHighBits) == 0) {
        const char* const stop = p + 8;
        while (p != stop && !is_escaped(static_cast<unsigned char>(*p))) ++p;
        if (p == stop) continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // A run of non-ASCII characters is checked in one go; ASCII ends it.
      while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
        dovek_text::Decoded d = dovek_text::decode(s, static_cast<size_t>(p - s.data()));
        if (!d.well_formed) {
          out.append(start, p - start);
          out.append("\xEF\xBF\xBD", 3);
          start = p + d.len;
        }
        p += d.len;
      }
      continue;
    }
    if (!is_escaped(c)) {
      ++p;
      continue;
    }
    out.append(start, p - start);
    start = ++p;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(start, end - start);
  out.push_back('"');
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out as integer, decimal or
  // exponent text by the magnitude of the decimal point's position.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t epos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp10 = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk);
    out.push_back('.');
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, r.ptr - eb);
  }
}

void Writer::flush() {
  if (sink_ && !out_.empty()) {
    sink_(out_);
    out_.clear();
  }
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(empty_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_.append("null");
}
void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}
void Writer::u64(uint64_t n) {
  before_value();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, n);
  out_.append(b, r.ptr - b);
}
void Writer::i64(int64_t n) {
  before_value();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, n);
  out_.append(b, r.ptr - b);
}
void Writer::f64(double d) {
  before_value();
  if (!std::isfinite(d)) out_.append("null");
  else append_float(out_, d);
}
void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  maybe_flush();
}
void Writer::path(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!dovek_text::is_valid_utf8(s)) throw WriteFailure("path contains invalid UTF-8 characters");
  string(s);
}
void Writer::raw_value(std::string_view text) {
  before_value();
  out_.append(text);
  maybe_flush();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
}
void Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}
void Writer::end_object() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_.push_back('}');
  maybe_flush();
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
}
void Writer::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_.push_back(']');
  maybe_flush();
}

void Writer::value(const json::Value& v) {
  using json::Type;
  switch (v.type()) {
    case Type::Null:
      null();
      break;
    case Type::Bool:
      boolean(v.as_bool());
      break;
    case Type::U64:
      u64(v.as_u64());
      break;
    case Type::I64:
      i64(v.as_i64());
      break;
    case Type::F64:
      f64(v.as_f64());
      break;
    case Type::String:
      string(v.as_string());
      break;
    case Type::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace dovek_formats
