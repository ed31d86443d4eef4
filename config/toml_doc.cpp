// The only place that includes toml++ (keep it out of headers). Its parser is compiled in here,
// without exceptions: the installed program links the C++ runtime statically, and an exception
// thrown by the shared library's own runtime cannot unwind through this program's frames.
#include "config/toml_doc.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <vector>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "text/utf8.h"

namespace dovek_config::toml_doc {

namespace {

class Converter {
 public:
  explicit Converter(std::string_view text) : text_(text), b_(text) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(static_cast<uint32_t>(i + 1));
    }
  }

  // toml++ counts lines from 1 and columns in characters from 1. A long line (thousands of
  // dotted keys) gets its character offsets counted once, so positions on it cost no walk.
  uint32_t offset(const toml::source_position& p) const {
    if (p.line == 0) return 0;
    if (p.line > line_starts_.size()) return static_cast<uint32_t>(text_.size());
    const size_t start = line_starts_[p.line - 1];
    const size_t stop = p.line < line_starts_.size() ? line_starts_[p.line] - 1 : text_.size();
    auto next_char = [&](size_t i) {
      ++i;
      while (i < stop && dovek_text::is_continuation_byte(text_[i])) ++i;
      return i;
    };
    if (p.column <= 1) return static_cast<uint32_t>(start);
    if (stop - start <= kShortLine) {
      size_t i = start;
      for (uint32_t col = 1; col < p.column && i < stop; ++col) i = next_char(i);
      return static_cast<uint32_t>(i);
    }
    std::vector<uint32_t>& cols = long_lines_[p.line];
    if (cols.empty()) {
      for (size_t i = start; i < stop; i = next_char(i)) cols.push_back(static_cast<uint32_t>(i));
      cols.push_back(static_cast<uint32_t>(stop));
    }
    return cols[std::min<size_t>(p.column, cols.size()) - 1];
  }

  // Converts without recursion: a file may nest tables thousands of levels deep through dotted
  // keys or headers, and each level would otherwise cost a stack frame.
  void value(const toml::node& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.array != nullptr) {
        if (f.next < f.array->size()) {
          open((*f.array)[f.next++]);
          continue;
        }
      } else if (f.next < f.members.size()) {
        auto [k, v] = f.members[f.next++];
        const auto& kp = position_of(*k, *v);
        uint32_t kb = offset(kp);
        uint32_t ke = k->source().begin.line ? std::max(kb, offset(k->source().end)) : kb;
        b_.key(k->str(), kb, ke);
        open(*v);  // may grow the stack; `f` is not used after this
        continue;
      }
      b_.end(f.end);
      stack_.pop_back();
    }
  }

  dovek_formats::json::Doc finish() { return b_.finish(); }

 private:
  struct Frame {
    const toml::array* array = nullptr;
    std::vector<std::pair<const toml::key*, const toml::node*>> members;  // of a table
    size_t next = 0;
    uint32_t end = 0;
  };

  // Writes a scalar whole; opens a table or an array and leaves a frame for its contents.
  void open(const toml::node& n) {
    uint32_t begin = offset(n.source().begin);
    uint32_t end = std::max(begin, offset(n.source().end));
    switch (n.type()) {
      case toml::node_type::table: {
        const toml::table& t = *n.as_table();
        Frame f;
        f.end = end;
        f.members.reserve(t.size());
        for (const auto& [k, v] : t) f.members.emplace_back(&k, &v);
        // toml++ keeps keys sorted; the reader needs them in the order the file gives them.
        std::stable_sort(f.members.begin(), f.members.end(), [](const auto& a, const auto& b) {
          const auto& pa = position_of(*a.first, *a.second);
          const auto& pb = position_of(*b.first, *b.second);
          return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        b_.begin_object(begin);
        stack_.push_back(std::move(f));
        break;
      }
      case toml::node_type::array: {
        Frame f;
        f.array = n.as_array();
        f.end = end;
        b_.begin_array(begin);
        stack_.push_back(std::move(f));
        break;
      }
      case toml::node_type::string:
        b_.string(n.as_string()->get(), begin, end);
        break;
      case toml::node_type::integer:
        b_.i64(n.as_integer()->get(), begin, end);
        break;
      case toml::node_type::floating_point:
        b_.f64(n.as_floating_point()->get(), begin, end);
        break;
      case toml::node_type::boolean:
        b_.boolean(n.as_boolean()->get(), begin, end);
        break;
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time: {
        std::ostringstream os;
        if (auto d = n.as_date()) os << d->get();
        else if (auto t = n.as_time()) os << t->get();
        else os << n.as_date_time()->get();
        b_.begin_object(begin);
        b_.key(kDatetimeKey, begin, end);
        b_.string(os.str(), begin, end);
        b_.end(end);
        break;
      }
      default:
        b_.null(begin, end);
        break;
    }
  }

  static const toml::source_position& position_of(const toml::key& k, const toml::node& v) {
    return k.source().begin.line ? k.source().begin : v.source().begin;
  }

  std::string_view text_;
  dovek_formats::json::Doc::Builder b_;
  std::vector<uint32_t> line_starts_;
  std::vector<Frame> stack_;
  static constexpr size_t kShortLine = 256;
  mutable std::unordered_map<uint32_t, std::vector<uint32_t>> long_lines_;
};

// Finds where the document would nest tables and arrays deeper than the JSON reader allows (the
// root table counting as the first level), before toml++ sees the text: its parser, the tree's
// destructor and its pass over source regions recurse once per level, so a file of [a.a.a...]
// would end the process. Follows only what makes depth (headers, dotted keys, arrays and inline
// tables) and skips strings and comments. It runs ahead of the parser's own checks, so it takes
// what it does not understand for a plain value and goes on: on a broken text it may count more
// than the parser would get to, never less.
class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : t_(text) {}

  // The byte index of the key or bracket that opens the first level too many.
  std::optional<uint32_t> run() {
    try {
      uint32_t table = 1;  // the depth of the table that the last header opened
      while (i_ < t_.size()) {
        skip_blank();
        char c = peek();
        if (c == '\n') {
          ++i_;
          continue;
        }
        if (c == '[') {
          table = header();
        } else if (c != '#') {
          pair_key(table);
          if (peek() == '=') {
            ++i_;
            skip_blank();
            value(holder_);
          }
        }
        skip_line();  // a comment, or what the parser refuses
      }
    } catch (const TooDeep& e) {
      return e.at;
    }
    return std::nullopt;
  }

 private:
  struct TooDeep {
    uint32_t at;
  };
  // The paths that array-of-tables headers named. A header reaches into the array's last
  // element, which adds the array's own level; a new element starts without sub-paths.
  struct Path {
    bool array = false;
    std::map<std::string, std::unique_ptr<Path>, std::less<>> next;
  };
  struct Frame {
    bool table;  // an inline table, else an array
    uint32_t depth;
    bool after_value = false;
  };

  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  static void open(uint32_t depth, size_t at) {
    if (depth > dovek_formats::json::kMaxDepth) throw TooDeep{static_cast<uint32_t>(at)};
  }
  void skip_blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  void skip_line() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }
  // Blanks, line breaks and comments, as arrays allow them between their elements.
  void skip_space() {
    for (;;) {
      skip_blank();
      if (peek() == '\n') ++i_;
      else if (peek() == '#') skip_line();
      else return;
    }
  }
  // Anything the parser might take for part of a bare key or of a plain value.
  static bool plain(char c) {
    return c != '\0' && std::string_view(" \t\r\n.=,[]{}#\"'").find(c) == std::string_view::npos;
  }

  // A string value of any of the four forms; a single-line one ends at its line's end at the
  // latest.
  void string() {
    const char q = t_[i_];
    const bool basic = q == '"';
    if (!t_.substr(i_).starts_with(basic ? R"(""")" : "'''")) return quoted(/*out=*/nullptr);
    for (i_ += 3; i_ < t_.size();) {
      if (basic && t_[i_] == '\\') {
        i_ = std::min(i_ + 2, t_.size());
      } else if (t_[i_] == q) {
        size_t run = 0;
        for (; i_ < t_.size() && t_[i_] == q; ++i_) ++run;
        if (run >= 3) return;  // up to two of them belong to the content
      } else {
        ++i_;
      }
    }
  }

  // A single-line string from its opening quote, its content unescaped into `out` when given.
  void quoted(std::string* out) {
    const char q = t_[i_++];
    while (i_ < t_.size() && t_[i_] != '\n') {
      char c = t_[i_++];
      if (c == q) return;
      if (q == '"' && c == '\\' && i_ < t_.size() && t_[i_] != '\n') unescape(out);
      else if (out) out->push_back(c);
    }
  }
  void unescape(std::string* out) {
    const char e = t_[i_++];
    if (!out) return;
    const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) {
      static constexpr std::string_view kFrom = "btnfr\"\\", kTo = "\b\t\n\f\r\"\\";
      const size_t k = kFrom.find(e);
      out->push_back(k == std::string_view::npos ? e : kTo[k]);
      return;
    }
    uint32_t cp = 0;
    auto [ptr, ec] = std::from_chars(t_.data() + i_, t_.data() + std::min(t_.size(), i_ + digits), cp, 16);
    i_ = static_cast<size_t>(ptr - t_.data());
    if (ec == std::errc()) dovek_text::append_utf8(*out, static_cast<char32_t>(cp));
  }

  // One segment of a key, unescaped into `out` when given; false when none begins here.
  bool segment(std::string* out) {
    if (out) out->clear();
    if (peek() == '"' || peek() == '\'') {
      quoted(out);
      return true;
    }
    const size_t begin = i_;
    while (plain(peek())) ++i_;
    if (out) out->assign(t_.substr(begin, i_ - begin));
    return i_ > begin;
  }

  // The dotted key of a pair in a table at `depth`, each segment before the last opening a
  // table; leaves the depth of the table that holds the value in holder_.
  void pair_key(uint32_t depth) {
    for (;;) {
      skip_blank();
      const size_t at = i_;
      if (!segment(/*out=*/nullptr)) break;
      skip_blank();
      if (peek() != '.') break;
      ++i_;
      open(++depth, at);
    }
    holder_ = depth;
  }

  // [a.b] or [[a.b]] up to its closing brackets; the depth of the table it opens.
  uint32_t header() {
    const bool array = t_.substr(i_).starts_with("[[");
    i_ += array ? 2 : 1;
    uint32_t depth = 1;
    Path* path = &paths_;  // null once the path leaves what array headers named
    std::string name;
    for (;;) {
      skip_blank();
      const size_t at = i_;
      if (!segment(&name)) break;
      skip_blank();
      const bool last = peek() != '.';
      Path* next = nullptr;
      if (path && array) {
        auto& slot = path->next[name];
        if (!slot) slot = std::make_unique<Path>();
        next = slot.get();
      } else if (path) {
        auto it = path->next.find(name);
        if (it != path->next.end()) next = it->second.get();
      }
      depth += (last ? array : next && next->array) ? 2 : 1;
      open(depth, at);
      if (last) {
        if (array) {
          next->array = true;
          next->next.clear();
        }
        break;
      }
      path = next;
      ++i_;
    }
    return depth;
  }

  // The value of a pair in a table at `holder`. Arrays and inline tables are followed on a stack
  // of their own, which the limit keeps short.
  void value(uint32_t holder) {
    element(holder);
    while (!stack_.empty()) {
      skip_space();
      if (i_ >= t_.size()) return;
      Frame& f = stack_.back();
      const char c = t_[i_];
      if (c == (f.table ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
      } else if (c == ',') {
        ++i_;
        f.after_value = false;
      } else if (f.table && !f.after_value) {
        pair_key(f.depth);
        skip_blank();
        if (peek() == '=') ++i_;
        skip_blank();
        f.after_value = true;  // before element(), which may grow the stack
        element(holder_);
      } else {
        element(f.depth);
      }
    }
  }

  // One value held by a container at `depth`: a string, a plain value, or the array or inline
  // table it opens.
  void element(uint32_t depth) {
    const char c = peek();
    if (c == '[' || c == '{') {
      open(depth + 1, i_);
      stack_.push_back(Frame{.table = c == '{', .depth = depth + 1});
      ++i_;
    } else if (c == '"' || c == '\'') {
      string();
    } else if (i_ < t_.size()) {
      const size_t begin = i_;
      while (plain(peek()) || peek() == '.') ++i_;
      if (i_ == begin) ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  uint32_t holder_ = 0;
  Path paths_;
  std::vector<Frame> stack_;
};

}  // namespace

std::expected<dovek_formats::json::Doc, SyntaxFault> parse(std::string_view text) {
  if (auto at = DepthScan(text).run()) return std::unexpected(SyntaxFault{dovek_formats::json::kDepthExceeded, *at});
  Converter c(text);
  toml::parse_result root = toml::parse(text);
  if (!root) {
    const toml::parse_error& e = root.error();
    return std::unexpected(SyntaxFault{std::string(e.description()), c.offset(e.source().begin)});
  }
  c.value(root.table());
  return c.finish();
}

}  // namespace dovek_config::toml_doc
