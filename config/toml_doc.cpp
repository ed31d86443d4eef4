// The only place that includes toml++ (its compiled library is linked; keep it out of headers).
#include "config/toml_doc.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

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

  // toml++ counts lines from 1 and columns in characters from 1.
  uint32_t offset(const toml::source_position& p) const {
    if (p.line == 0) return 0;
    if (p.line > line_starts_.size()) return static_cast<uint32_t>(text_.size());
    size_t i = line_starts_[p.line - 1];
    for (uint32_t col = 1; col < p.column && i < text_.size() && text_[i] != '\n'; ++col) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    }
    return static_cast<uint32_t>(i);
  }

  void value(const toml::node& n) {
    uint32_t begin = offset(n.source().begin);
    uint32_t end = std::max(begin, offset(n.source().end));
    switch (n.type()) {
      case toml::node_type::table: {
        const toml::table& t = *n.as_table();
        std::vector<std::pair<const toml::key*, const toml::node*>> members;
        members.reserve(t.size());
        for (const auto& [k, v] : t) members.emplace_back(&k, &v);
        // toml++ keeps keys sorted; the reader needs them in the order the file gives them.
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
          const auto& pa = position_of(*a.first, *a.second);
          const auto& pb = position_of(*b.first, *b.second);
          return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        b_.begin_object(begin);
        for (const auto& [k, v] : members) {
          const auto& kp = position_of(*k, *v);
          uint32_t kb = offset(kp);
          uint32_t ke = k->source().begin.line ? std::max(kb, offset(k->source().end)) : kb;
          b_.key(k->str(), kb, ke);
          value(*v);
        }
        b_.end(end);
        break;
      }
      case toml::node_type::array:
        b_.begin_array(begin);
        for (const auto& e : *n.as_array()) value(e);
        b_.end(end);
        break;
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

  dovek_formats::json::Doc finish() { return b_.finish(); }

 private:
  static const toml::source_position& position_of(const toml::key& k, const toml::node& v) {
    return k.source().begin.line ? k.source().begin : v.source().begin;
  }

  std::string_view text_;
  dovek_formats::json::Doc::Builder b_;
  std::vector<uint32_t> line_starts_;
};

}  // namespace

std::expected<dovek_formats::json::Doc, SyntaxFault> parse(std::string_view text) {
  Converter c(text);
  try {
    toml::table root = toml::parse(text);
    c.value(root);
  } catch (const toml::parse_error& e) {
    return std::unexpected(SyntaxFault{std::string(e.description()), c.offset(e.source().begin)});
  }
  return c.finish();
}

}  // namespace dovek_config::toml_doc
