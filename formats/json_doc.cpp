#include "formats/json_doc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "formats/json_write.h"
#include "text/utf8.h"

namespace dovek_formats::json {

namespace {
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

// Objects of at most this many members are searched for a repeated key; a larger one does not
// read as its tree would.
constexpr uint32_t kMostComparedKeys = 32;

// What each byte is to the plain run of a string: the quote, the backslash and control
// characters end it.
constexpr uint8_t kPlain = 0, kEnds = 1, kNonAscii = 2;
constexpr std::array<uint8_t, 256> kStringBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEnds;
  t['"'] = kEnds;
  t['\\'] = kEnds;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  return t;
}();

// The first byte from `p` on that does not go on a plain ASCII run (a quote, a backslash, a
// control character or a byte of a multi-byte character), read eight bytes at a time while eight
// are left: that byte, or one of the last seven. Of the bytes the word tests flag, only the
// lowest is sure to qualify (a borrow runs upwards), and the lowest is the one sought.
[[gnu::always_inline]] inline const char* skip_plain_ascii(const char* p, const char* end) {
  if constexpr (std::endian::native != std::endian::little) return p;
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto zero_bytes = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t special = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | zero_bytes(w ^ ('"' * kOnes)) |
                       zero_bytes(w ^ ('\\' * kOnes));
    if (special) return p + std::countr_zero(special) / 8;
    p += 8;
  }
  return p;
}
}  // namespace

// A recursive-descent reader whose messages and positions are those of a streaming reader:
// "peek" errors point at the offending byte, the others just after the last byte consumed.
class Parser {
 public:
  Parser(Doc& d, uint32_t max_depth, bool text_is_utf8)
      : d_(d), s_(d.source_), remaining_depth_(max_depth + 1), check_utf8_(!text_is_utf8) {}

  void run() {
    // Room for a node per five bytes of text (a stream's events take about seven), within a
    // bound, spares most growth of the array.
    d_.nodes_.reserve(std::clamp<size_t>(s_.size() / 5 + 2, 16, 4096));
    if (!value()) return;
    skip_ws();
    if (i_ < s_.size()) {
      d_.has_trailing_ = true;
      d_.trailing_ = {"trailing characters", static_cast<uint32_t>(i_ + 1)};
    }
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  uint32_t peek_index() const { return static_cast<uint32_t>(std::min(i_ + 1, s_.size())); }

  [[gnu::always_inline]] void skip_ws() {
    // Compact text, as a stream's events are, has no white space between tokens: one test for
    // the byte that follows, inline.
    if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) > ' ') return;
    skip_ws_run();
  }
  [[gnu::noinline]] void skip_ws_run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else break;
    }
  }

  bool fail(const char* msg, size_t index) {
    if (!d_.has_fault_) {
      d_.has_fault_ = true;
      d_.fault_ = {msg, static_cast<uint32_t>(index)};
    }
    return false;
  }
  bool fail_peek(const char* msg) { return fail(msg, peek_index()); }
  bool fail_here(const char* msg) { return fail(msg, i_); }

  [[gnu::always_inline]] uint32_t push(Kind k, size_t begin) {
    Node& n = d_.nodes_.push();
    n.kind = k;
    n.begin = static_cast<uint32_t>(begin);
    return static_cast<uint32_t>(d_.nodes_.size() - 1);
  }
  [[gnu::always_inline]] void finish(uint32_t idx) {
    Node& n = d_.nodes_[idx];
    n.end = static_cast<uint32_t>(i_);
    n.next = static_cast<uint32_t>(d_.nodes_.size());
  }
  bool broken(const char* msg, size_t index, size_t begin) {
    uint32_t idx = push(Kind::Broken, begin);
    finish(idx);
    return fail(msg, index);
  }

  // Parses one value, always leaving exactly one node (Broken when nothing could be read).
  bool value() {
    skip_ws();
    size_t begin = i_;
    if (eof()) return broken(kEofValue, peek_index(), begin);
    char c = peek();
    switch (c) {
      case 'n':
        return literal("null", Kind::Null, false);
      case 't':
        return literal("true", Kind::Bool, true);
      case 'f':
        return literal("false", Kind::Bool, false);
      case '"': {
        uint32_t idx = push(Kind::String, begin);
        ++i_;
        bool ok = string(idx);
        if (!ok) d_.nodes_[idx].kind = Kind::Broken;
        finish(idx);
        return ok;
      }
      case '[':
        return container(/*array=*/true);
      case '{':
        return container(/*array=*/false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return broken("expected value", peek_index(), begin);
    }
  }

  bool literal(const char* word, Kind k, bool b) {
    size_t begin = i_;
    ++i_;
    for (const char* p = word + 1; *p; ++p) {
      if (eof()) return broken(kEofValue, i_, begin);
      if (s_[i_++] != *p) return broken("expected ident", i_, begin);
    }
    uint32_t idx = push(k, begin);
    d_.nodes_[idx].b = b;
    finish(idx);
    return true;
  }

  bool number() {
    size_t begin = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    auto is_digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    if (eof()) return broken(kEofValue, i_, begin);
    char first = s_[i_++];
    if (first < '0' || first > '9') return broken("invalid number", i_, begin);
    uint64_t sig = static_cast<uint64_t>(first - '0');
    bool overflow = false;
    bool zero = first == '0';  // every significant digit so far is a zero
    if (first == '0') {
      if (is_digit(i_)) return broken("invalid number", peek_index(), begin);
    } else {
      while (is_digit(i_)) {
        uint64_t dgt = static_cast<uint64_t>(s_[i_] - '0');
        if (!overflow && (sig > (UINT64_MAX - dgt) / 10)) overflow = true;
        if (!overflow) sig = sig * 10 + dgt;
        ++i_;
      }
    }
    bool is_float = overflow;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (!is_digit(i_)) return broken(eof() ? kEofValue : "invalid number", peek_index(), begin);
      for (; is_digit(i_); ++i_) zero = zero && s_[i_] == '0';
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      bool positive = true;
      if (!eof() && (peek() == '+' || peek() == '-')) positive = s_[i_++] == '+';
      if (eof()) return broken(kEofValue, i_, begin);
      if (!is_digit(i_)) {
        ++i_;
        return broken("invalid number", i_, begin);
      }
      // The exponent is read as a 32-bit number: a positive one that outgrows it is out of range
      // right after the digit that overflowed, unless the significand is zero.
      int32_t exp = 0;
      bool exp_overflow = false;
      while (is_digit(i_)) {
        int32_t dgt = s_[i_++] - '0';
        if (exp_overflow) continue;
        if (exp > (INT32_MAX - dgt) / 10) {
          if (positive && !zero) return broken("number out of range", i_, begin);
          exp_overflow = true;
          continue;
        }
        exp = exp * 10 + dgt;
      }
    }
    uint32_t idx;
    if (!is_float && !neg) {
      idx = push(Kind::U64, begin);
      d_.nodes_[idx].u = sig;
    } else if (!is_float && neg && sig != 0 && sig <= (uint64_t{1} << 63)) {
      idx = push(Kind::I64, begin);
      d_.nodes_[idx].i = static_cast<int64_t>(0 - sig);
    } else {
      double v = 0;
      auto r = std::from_chars(s_.data() + begin, s_.data() + i_, v);
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        double probe = std::strtod(std::string(s_.substr(begin, i_ - begin)).c_str(), nullptr);
        if (std::isinf(probe)) return broken("number out of range", i_, begin);
        v = probe;
      }
      idx = push(Kind::F64, begin);
      d_.nodes_[idx].f = v;
    }
    finish(idx);
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    if (s_.size() - i_ < 4) return fail(kEofString, s_.size());
    for (int k = 0; k < 4; ++k) {
      int h = hexval(s_[i_++]);
      if (h < 0) return fail("invalid escape", i_);
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // After the opening quote. Fills node `idx` with the string's content. Inline, as every key
  // and most values take it.
  [[gnu::always_inline]] bool string(uint32_t idx) {
    size_t start = i_;
    // Fast path: no escapes. A text of ASCII needs no UTF-8 check. A local cursor, as stores
    // through `i_` would be repeated for every byte.
    bool non_ascii = false;
    const char* p = skip_plain_ascii(s_.data() + i_, s_.data() + s_.size());
    const char* const end = s_.data() + s_.size();
    for (; p < end; ++p) {
      uint8_t k = kStringBytes[static_cast<unsigned char>(*p)];
      if (k == kPlain) continue;
      if (k != kNonAscii) break;
      non_ascii = true;
    }
    i_ = static_cast<size_t>(p - s_.data());
    if (eof()) return fail(kEofString, i_);
    if (s_[i_] == '"') {
      // Within the text by construction: no bounds check, which made a call of every string.
      const std::string_view content(s_.data() + start, i_ - start);
      ++i_;
      if (non_ascii && check_utf8_ && !dovek_text::is_valid_utf8(content))
        return fail("invalid unicode code point", i_);
      Node& n = d_.nodes_[idx];
      n.s.off = static_cast<uint32_t>(start);
      n.s.len = static_cast<uint32_t>(content.size());
      return true;
    }
    return escaped_string(idx, start);
  }

  // The rest of a string from its first escape or control character on, into the scratch
  // buffer. Apart, so that the plain strings' path stays short.
  [[gnu::noinline]] bool escaped_string(uint32_t idx, size_t start) {
    std::string& sc = d_.scratch_;
    size_t off = sc.size();
    sc.append(s_.data() + start, i_ - start);
    const char* const end = s_.data() + s_.size();
    while (true) {
      // The run up to the next quote, backslash or control character goes in as one piece.
      const char* p = skip_plain_ascii(s_.data() + i_, end);
      while (p < end && kStringBytes[static_cast<unsigned char>(*p)] != kEnds) ++p;
      const size_t run = static_cast<size_t>(p - (s_.data() + i_));
      sc.append(s_.data() + i_, run);
      i_ += run;
      if (eof()) return fail(kEofString, i_);
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (eof()) return fail(kEofString, i_);
      char e = s_[i_++];
      switch (e) {
        case '"':
          sc.push_back('"');
          break;
        case '\\':
          sc.push_back('\\');
          break;
        case '/':
          sc.push_back('/');
          break;
        case 'b':
          sc.push_back('\b');
          break;
        case 'f':
          sc.push_back('\f');
          break;
        case 'n':
          sc.push_back('\n');
          break;
        case 'r':
          sc.push_back('\r');
          break;
        case 't':
          sc.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof()) return fail(kEofString, i_);
            if (s_[i_++] != '\\') return fail("unexpected end of hex escape", i_);
            if (eof()) return fail(kEofString, i_);
            if (s_[i_++] != 'u') return fail("unexpected end of hex escape", i_);
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          dovek_text::append_utf8(sc, cp);
          break;
        }
        default:
          return fail("invalid escape", i_);
      }
    }
    std::string_view content(sc.data() + off, sc.size() - off);
    // Escapes decode to whole characters, and the runs between them of a text in UTF-8 are whole
    // characters too: only a text not checked yet needs its content checked.
    if (check_utf8_ && !dovek_text::is_valid_utf8(content)) return fail("invalid unicode code point", i_);
    Node& n = d_.nodes_[idx];
    n.in_scratch = true;
    n.s.off = static_cast<uint32_t>(off);
    n.s.len = static_cast<uint32_t>(content.size());
    return true;
  }

  // A container, its members and its elements go inline into value(): one frame for each level
  // of nesting instead of three.
  [[gnu::always_inline]] bool container(bool array) {
    size_t begin = i_;
    if (--remaining_depth_ == 0) return broken(kDepthExceeded, peek_index(), begin);
    uint32_t idx = push(array ? Kind::Array : Kind::Object, begin);
    ++i_;
    bool ok = array ? elements(idx) : members(idx);
    ++remaining_depth_;
    Node& n = d_.nodes_[idx];
    if (!ok) n.incomplete = true;
    finish(idx);
    return ok;
  }

  [[gnu::always_inline]] bool elements(uint32_t idx) {
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) return fail_peek(kEofList);
      char c = peek();
      if (c == ']') {
        ++i_;
        return true;
      }
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) return fail_peek(kEofValue);
        if (peek() == ']') return fail_peek("trailing comma");
      }
      first = false;
      bool ok = value();
      ++d_.nodes_[idx].count;
      if (!ok) return false;
    }
  }

  // Whether key node `k` repeats a key of object `idx`, or the object grows past the members
  // searched, noted as the keys come: the document then need not be searched again.
  void note_key(uint32_t idx, uint32_t k) {
    const uint32_t before = d_.nodes_[idx].count;  // members before this key
    if (before == 0) return;
    if (before >= kMostComparedKeys) {
      d_.keys_may_repeat_ = true;
      return;
    }
    const std::string_view name = d_.str(k);
    uint32_t e = idx + 1;
    for (uint32_t m = 0; m < before; ++m) {
      if (same_bytes(d_.str(e), name)) {
        d_.keys_may_repeat_ = true;
        return;
      }
      e = d_.nodes_[e + 1].next;
    }
  }

  [[gnu::always_inline]] bool members(uint32_t idx) {
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) return fail_peek(kEofObject);
      char c = peek();
      if (c == '}') {
        ++i_;
        return true;
      }
      if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (eof()) return fail_peek(kEofValue);
        c = peek();
      }
      if (c != '"') return fail_peek(!first && c == '}' ? "trailing comma" : "key must be a string");
      first = false;
      size_t kb = i_;
      uint32_t k = push(Kind::String, kb);
      ++i_;
      if (!string(k)) {
        d_.nodes_.pop_back();
        return false;
      }
      finish(k);
      if (!d_.keys_may_repeat_) note_key(idx, k);
      skip_ws();
      bool colon_ok = true;
      if (eof()) colon_ok = fail_peek(kEofObject);
      else if (peek() != ':') colon_ok = fail_peek("expected `:`");
      bool ok;
      if (!colon_ok) {
        uint32_t b = push(Kind::Broken, i_);
        d_.nodes_[b].incomplete = true;  // the value never began
        finish(b);
        ok = false;
      } else {
        ++i_;
        ok = value();
      }
      ++d_.nodes_[idx].count;
      if (!ok) return false;
    }
  }

  Doc& d_;
  std::string_view s_;
  size_t i_ = 0;
  uint32_t remaining_depth_;
  // Quotes are ASCII, so every string of a text in UTF-8 is in UTF-8 as well.
  bool check_utf8_;
};

NodeArray& NodeArray::operator=(const NodeArray& o) {
  if (this != &o) {
    size_ = 0;
    reserve(o.size_);
    if (o.size_) std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(Node));
    size_ = o.size_;
  }
  return *this;
}

void NodeArray::reserve(size_t n) {
  if (n <= capacity_) return;
  Node* grown = static_cast<Node*>(::operator new(n * sizeof(Node)));
  if (size_) std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(Node));
  release();
  data_ = grown;
  capacity_ = static_cast<uint32_t>(n);
}

void NodeArray::grow() { reserve(capacity_ ? size_t{capacity_} * 2 : 16); }

void NodeArray::release() {
  ::operator delete(data_);
  data_ = nullptr;
  capacity_ = 0;
}

Doc Doc::parse(std::string_view text, uint32_t max_depth) {
  Doc d;
  parse_into(d, text, max_depth);
  return d;
}

void Doc::parse_into(Doc& doc, std::string_view text, uint32_t max_depth, bool text_is_utf8) {
  doc.source_ = text;
  doc.nodes_.clear();
  doc.scratch_.clear();
  // The errors are read only while flagged, so only a flagged one needs clearing.
  if (doc.has_fault_) doc.fault_ = {};
  if (doc.has_trailing_) doc.trailing_ = {};
  doc.has_fault_ = doc.has_trailing_ = false;
  doc.has_spans_ = true;
  doc.keys_may_repeat_ = false;
  Parser p(doc, max_depth, text_is_utf8);
  p.run();
}

bool Doc::matches_tree() const {
  if (nodes_.empty() || has_fault_ || has_trailing_) return false;
  if (!keys_may_repeat_) return true;
  // Objects of a stream's events hold a handful of keys: comparing each with those before it
  // costs less than building a set. Larger objects are left to the tree.
  struct Key {
    const char* data;
    uint32_t size;
  } keys[kMostComparedKeys];  // left uninitialised: each is set before it is read
  const uint32_t total = static_cast<uint32_t>(nodes_.size());
  for (uint32_t i = 0; i < total; ++i) {
    const Node& n = nodes_[i];
    if (n.kind != Kind::Object || n.count < 2) continue;
    if (n.count > kMostComparedKeys) return false;
    uint32_t k = i + 1;
    for (uint32_t m = 0; m < n.count; ++m) {
      const Node& key = nodes_[k];
      keys[m] = {(key.in_scratch ? scratch_.data() : source_.data()) + key.s.off, key.s.len};
      for (uint32_t earlier = 0; earlier < m; ++earlier)
        if (same_bytes({keys[earlier].data, keys[earlier].size}, {keys[m].data, keys[m].size})) return false;
      k = nodes_[k + 1].next;
    }
  }
  return true;
}

std::optional<uint32_t> Doc::member(uint32_t object, std::string_view key) const {
  const Node& n = nodes_[object];
  if (n.kind != Kind::Object) return std::nullopt;
  uint32_t k = object + 1;
  for (uint32_t m = 0; m < n.count; ++m) {
    if (same_bytes(str(k), key)) return k + 1;
    k = nodes_[k + 1].next;
  }
  return std::nullopt;
}

std::pair<uint32_t, uint32_t> Doc::line_column(uint32_t index) const {
  size_t i = std::min<size_t>(index, source_.size());
  std::string_view before = source_.substr(0, i);
  size_t nl = before.rfind('\n');
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  uint32_t line = 1 + static_cast<uint32_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return {line, static_cast<uint32_t>(i - line_start)};
}

// ---------------------------------------------------------------------------------------------

uint32_t Doc::Builder::push(Kind k, uint32_t begin, uint32_t end) {
  if (!open_.empty()) {
    Node& parent = doc_.nodes_[open_.back()];
    // Keys are counted with their value.
    if (parent.kind == Kind::Array) ++parent.count;
  }
  Node n;
  n.kind = k;
  n.begin = begin;
  n.end = end;
  doc_.nodes_.push_back(n);
  uint32_t idx = static_cast<uint32_t>(doc_.nodes_.size() - 1);
  doc_.nodes_[idx].next = idx + 1;
  return idx;
}

void Doc::Builder::null(uint32_t b, uint32_t e) { push(Kind::Null, b, e); }
void Doc::Builder::boolean(bool v, uint32_t b, uint32_t e) { doc_.nodes_[push(Kind::Bool, b, e)].b = v; }
void Doc::Builder::u64(uint64_t v, uint32_t b, uint32_t e) { doc_.nodes_[push(Kind::U64, b, e)].u = v; }
void Doc::Builder::i64(int64_t v, uint32_t b, uint32_t e) {
  if (v >= 0) return u64(static_cast<uint64_t>(v), b, e);
  doc_.nodes_[push(Kind::I64, b, e)].i = v;
}
void Doc::Builder::f64(double v, uint32_t b, uint32_t e) { doc_.nodes_[push(Kind::F64, b, e)].f = v; }
void Doc::Builder::string(std::string_view s, uint32_t b, uint32_t e) {
  uint32_t idx = push(Kind::String, b, e);
  Node& n = doc_.nodes_[idx];
  n.in_scratch = true;
  n.s.off = static_cast<uint32_t>(doc_.scratch_.size());
  n.s.len = static_cast<uint32_t>(s.size());
  doc_.scratch_.append(s);
}
void Doc::Builder::begin_array(uint32_t b) { open_.push_back(push(Kind::Array, b, b)); }
void Doc::Builder::begin_object(uint32_t b) { open_.push_back(push(Kind::Object, b, b)); }
void Doc::Builder::key(std::string_view k, uint32_t b, uint32_t e) {
  ++doc_.nodes_[open_.back()].count;
  Node n;
  n.kind = Kind::String;
  n.begin = b;
  n.end = e;
  n.in_scratch = true;
  n.s.off = static_cast<uint32_t>(doc_.scratch_.size());
  n.s.len = static_cast<uint32_t>(k.size());
  doc_.scratch_.append(k);
  doc_.nodes_.push_back(n);
  doc_.nodes_.back().next = static_cast<uint32_t>(doc_.nodes_.size());
}
void Doc::Builder::end(uint32_t e) {
  uint32_t idx = open_.back();
  open_.pop_back();
  Node& n = doc_.nodes_[idx];
  n.end = e;
  n.next = static_cast<uint32_t>(doc_.nodes_.size());
}
Doc Doc::Builder::finish() { return std::move(doc_); }

}  // namespace dovek_formats::json
