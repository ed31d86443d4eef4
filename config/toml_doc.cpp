// The only place that includes toml++ (keep it out of headers). Its compiled library is opened
// on the first parse: most runs read no TOML at all. Only the five entry points below are called
// outside the headers' inline code; a check of the program's imports keeps it that way.
#include "config/toml_doc.h"

#include <algorithm>
#include <new>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <toml++/toml.h>

#include "dynlib/library.h"

namespace dovek_config::toml_doc {

namespace {

using ParseFn = toml::parse_result (*)(std::string_view, std::string_view);
static_assert(std::is_same_v<decltype(static_cast<ParseFn>(&toml::parse)), ParseFn>);

// Bound by their mangled names; the destructor takes the table as its first argument.
struct TomlLibrary {
  ParseFn parse;
  void (*destroy)(toml::table*);
  void (*print_date)(std::ostream&, const toml::date&);
  void (*print_time)(std::ostream&, const toml::time&);
  void (*print_date_time)(std::ostream&, const toml::date_time&);
};

std::expected<const TomlLibrary*, dovek_dynlib::Error> load_toml() {
  static const auto loaded = []() -> std::expected<const TomlLibrary*, dovek_dynlib::Error> {
    static TomlLibrary api;
    dovek_dynlib::Loader lib("libtomlplusplus.so.3");
    lib.bind(api.parse, "_ZN4toml2v32ex5parseESt17basic_string_viewIcSt11char_traitsIcEES5_");
    lib.bind(api.destroy, "_ZN4toml2v35tableD1Ev");
    lib.bind(api.print_date, "_ZN4toml2v34impl15print_to_streamERSoRKNS0_4dateE");
    lib.bind(api.print_time, "_ZN4toml2v34impl15print_to_streamERSoRKNS0_4timeE");
    lib.bind(api.print_date_time, "_ZN4toml2v34impl15print_to_streamERSoRKNS0_6stdopt9date_timeE");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

const TomlLibrary& toml_library() {
  static const TomlLibrary& api = *dovek_dynlib::required(load_toml());
  return api;
}

// The parsed root, destroyed by the library's own destructor.
class Root {
 public:
  explicit Root(std::string_view text) : table_(::new (storage_) toml::table(toml_library().parse(text, {}))) {}
  ~Root() { toml_library().destroy(table_); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const toml::table& get() const { return *table_; }

 private:
  alignas(toml::table) unsigned char storage_[sizeof(toml::table)];
  toml::table* table_;
};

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
      while (i < stop && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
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
        const TomlLibrary& lib = toml_library();
        if (auto d = n.as_date()) lib.print_date(os, d->get());
        else if (auto t = n.as_time()) lib.print_time(os, t->get());
        else lib.print_date_time(os, n.as_date_time()->get());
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

}  // namespace

std::expected<dovek_formats::json::Doc, SyntaxFault> parse(std::string_view text) {
  Converter c(text);
  try {
    Root root(text);
    c.value(root.get());
  } catch (const toml::parse_error& e) {
    return std::unexpected(SyntaxFault{std::string(e.description()), c.offset(e.source().begin)});
  }
  return c.finish();
}

bool preload() { return load_toml().has_value(); }

}  // namespace dovek_config::toml_doc
