#include "formats/record.h"

#include <charconv>

namespace dovek_formats {

std::string ReadError::to_string() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out.append("one of ");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(names.size() == 2 ? " or " : ", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

std::string describe_float(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

uint32_t skip_ws(std::string_view s, uint32_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

json::Kind In::kind() const {
  json::Kind k = node().kind;
  if (k == json::Kind::Broken) raise_syntax();
  return k;
}

void In::raise_syntax() const {
  const json::SyntaxError* f = ctx_->doc->fault();
  ReadError e;
  e.message = f ? f->message : "EOF while parsing a value";
  e.has_position = true;
  auto [l, c] = ctx_->doc->line_column(f ? f->index : 0);
  e.line = l;
  e.column = c;
  if (ctx_->path) e.path = *ctx_->path;
  throw ReadFailure(std::move(e));
}

void In::raise(std::string message, uint32_t byte_index, bool positioned) const {
  ReadError e;
  e.message = std::move(message);
  const json::Doc& doc = *ctx_->doc;
  if (positioned && mode_ == Mode::Text) {
    auto [l, c] = doc.line_column(byte_index);
    e.has_position = true;
    e.line = l;
    e.column = c;
  }
  if (doc.has_spans()) {
    e.has_span = true;
    e.span_begin = node().begin;
    e.span_end = node().end;
  }
  if (ctx_->path) e.path = *ctx_->path;
  throw ReadFailure(std::move(e));
}

std::string In::found() const {
  const json::Node& n = node();
  switch (kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return n.b ? "boolean `true`" : "boolean `false`";
    case json::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case json::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case json::Kind::F64:
      return "floating point `" + describe_float(n.f) + "`";
    case json::Kind::String:
      return "string " + debug_quoted(ctx_->doc->str(node_));
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
    case json::Kind::Broken:
      break;
  }
  return "value";
}

void In::fail_type(std::string_view expected) const {
  json::Kind k = kind();
  bool container = k == json::Kind::Array || k == json::Kind::Object;
  raise("invalid type: " + found() + ", expected " + std::string(expected), container ? node().begin : node().end,
        true);
}

void In::fail_invalid_value(std::string_view expected) const {
  raise("invalid value: " + found() + ", expected " + std::string(expected), node().end, true);
}

void In::fail(std::string message) const { raise(std::move(message), node().end, true); }
void In::fail_at_start(std::string message) const { raise(std::move(message), node().begin, true); }
void In::fail_after_key(std::string message) const {
  raise(std::move(message), skip_ws(ctx_->doc->source(), node().end), true);
}
void In::fail_at_index(std::string message, uint32_t byte_index) const { raise(std::move(message), byte_index, true); }

void In::place_after(ReadError& e) const {
  if (e.has_position || mode_ != Mode::Text) return;
  auto [l, c] = ctx_->doc->line_column(node().end);
  e.has_position = true;
  e.line = l;
  e.column = c;
}

bool In::get_bool(std::string_view expected) const {
  if (kind() != json::Kind::Bool) fail_type(expected);
  return node().b;
}

std::string_view In::get_str(std::string_view expected) const {
  if (kind() != json::Kind::String) fail_type(expected);
  return ctx_->doc->str(node_);
}

double In::get_f64(std::string_view expected) const {
  const json::Node& n = node();
  switch (kind()) {
    case json::Kind::F64:
      return n.f;
    case json::Kind::U64:
      return static_cast<double>(n.u);
    case json::Kind::I64:
      return static_cast<double>(n.i);
    default:
      fail_type(expected);
  }
}

void In::check_complete() const {
  const json::Node& n = node();
  if (n.kind == json::Kind::Broken || n.incomplete) raise_syntax();
}

In In::buffered() const {
  check_complete();
  return with_mode(Mode::Buffered);
}

uint32_t In::size() const {
  uint32_t n = node().count;
  if (node().kind == json::Kind::Array) return n > skip_elems_ ? n - skip_elems_ : 0;
  if (hidden_key_.data() != nullptr) {
    uint32_t hidden = 0;
    for_each_member([&](const Member&) { ++hidden; });
    return hidden;
  }
  return n;
}

json::Value In::to_value() const {
  check_complete();
  const json::Node& n = node();
  switch (kind()) {
    case json::Kind::Null:
      return json::Value();
    case json::Kind::Bool:
      return json::Value(n.b);
    case json::Kind::U64:
      return json::Value(n.u);
    case json::Kind::I64:
      return json::Value::integer(n.i);
    case json::Kind::F64:
      return json::Value(n.f);
    case json::Kind::String:
      return json::Value(std::string(ctx_->doc->str(node_)));
    case json::Kind::Array: {
      json::Array a;
      a.reserve(n.count);
      for_each_element([&](const In& e) { a.push_back(e.to_value()); });
      return json::Value(std::move(a));
    }
    case json::Kind::Object: {
      json::Object o;
      for_each_member([&](const Member& m) { o.insert_or_assign(std::string(m.name), m.value.to_value()); });
      return json::Value(std::move(o));
    }
    case json::Kind::Broken:
      break;
  }
  raise_syntax();
}

// ---------------------------------------------------------------------------------------------

void fail_unknown_variant(In at, std::string_view name, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) msg += "there are no variants";
  else msg += "expected " + one_of(names);
  at.fail(std::move(msg));
}

namespace {

size_t lookup(In at, std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  fail_unknown_variant(at, name, names);
}

struct SingleMember {
  std::optional<In::Member> first;
  uint32_t count = 0;
  uint32_t after_first = 0;  // text reads: where the reader stands after the first value
};

SingleMember members_of(In in) {
  SingleMember s;
  in.for_each_member([&](const In::Member& m) {
    if (s.count++ == 0) s.first = m;
  });
  return s;
}

// Text reads: in "{}" the closing brace stands where a variant name was expected.
void refuse_empty_variant_object(In in) {
  const json::Node& n = in.node();
  if (n.count != 0) return;
  in.check_complete();
  uint32_t brace = skip_ws(in.ctx().doc->source(), n.begin + 1);
  in.fail_at_index("expected value", brace + 1);
}

}  // namespace

size_t read_unit_variant(In in, std::span<const std::string_view> names) {
  size_t idx = 0;
  json::Kind k = in.kind();
  if (k == json::Kind::String) return lookup(in, in.get_str(), names);
  if (k == json::Kind::Object) {
    if (in.mode() == Mode::Text) {
      refuse_empty_variant_object(in);
      std::optional<In::Member> first;
      uint32_t count = 0;
      in.for_each_member([&](const In::Member& m) {
        if (count++ == 0) {
          first = m;
          idx = lookup(m.key, m.name, names);
          if (m.value.kind() != json::Kind::Null) m.value.fail_type("unit");
        } else if (count == 2) {
          m.key.fail_at_index("expected value", skip_ws(in.ctx().doc->source(), first->value.node().end));
        }
      });
      return idx;
    }
    SingleMember s = members_of(in);
    if (s.count != 1) in.fail_invalid_value("map with a single key");
    idx = lookup(s.first->key, s.first->name, names);
    json::Kind vk = s.first->value.kind();
    if (vk == json::Kind::Null) return idx;
    if (vk == json::Kind::Object && in.mode() == Mode::Buffered && s.first->value.node().count == 0) return idx;
    s.first->value.fail_type("unit");
  }
  if (in.mode() == Mode::Text) in.fail_at_index("expected value", in.node().begin + 1);
  in.fail_type("string or map");
}

std::pair<size_t, std::optional<In>> read_external_variant(In in, std::span<const std::string_view> names) {
  json::Kind k = in.kind();
  if (k == json::Kind::String) return {lookup(in, in.get_str(), names), std::nullopt};
  if (k == json::Kind::Object) {
    if (in.mode() == Mode::Text) {
      refuse_empty_variant_object(in);
      SingleMember s = members_of(in);
      return {lookup(s.first->key, s.first->name, names), s.first->value};
    }
    SingleMember s = members_of(in);
    if (s.count != 1) in.fail_invalid_value("map with a single key");
    return {lookup(s.first->key, s.first->name, names), s.first->value};
  }
  if (in.mode() == Mode::Text) in.fail_at_index("expected value", in.node().begin + 1);
  in.fail_type("string or map");
}

void check_single_member(In in) {
  if (in.mode() != Mode::Text || in.kind() != json::Kind::Object || in.node().count <= 1) return;
  SingleMember s = members_of(in);
  s.first->key.fail_at_index("expected value", skip_ws(in.ctx().doc->source(), s.first->value.node().end));
}

InternalTag read_internal_tag(In in, std::string_view tag_key, std::span<const std::string_view> names,
                              std::string_view type_name, bool has_other) {
  auto decode = [&](In tag, InternalTag& out) {
    switch (tag.kind()) {
      case json::Kind::String: {
        std::string_view name = tag.get_str();
        out.tag = std::string(name);
        for (size_t i = 0; i < names.size(); ++i)
          if (names[i] == name) {
            out.variant = i;
            return;
          }
        if (has_other) {
          out.variant = names.size();
          return;
        }
        fail_unknown_variant(tag, name, names);
      }
      case json::Kind::U64: {
        uint64_t n = tag.node().u;
        out.tag = std::to_string(n);
        if (n < names.size()) {
          out.variant = static_cast<size_t>(n);
          return;
        }
        if (has_other) {
          out.variant = names.size();
          return;
        }
        tag.fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " +
                 std::to_string(names.size()));
      }
      default:
        tag.fail_type("variant identifier");
    }
  };
  InternalTag out{0, {}, in};
  json::Kind k = in.kind();
  if (k == json::Kind::Object) {
    std::optional<In> tag;
    in.for_each_member([&](const In::Member& m) {
      if (m.name == tag_key) {
        if (tag) m.key.fail_after_key("duplicate field `" + std::string(tag_key) + "`");
        tag = m.value;
        decode(m.value, out);
      } else {
        m.value.check_complete();
      }
    });
    if (!tag) in.fail("missing field `" + std::string(tag_key) + "`");
    out.payload = in.hiding_key(tag_key).with_mode(Mode::Buffered);
    return out;
  }
  if (k == json::Kind::Array) {
    in.check_complete();
    std::optional<In> tag;
    in.for_each_element([&](const In& e) {
      if (!tag) tag = e;
    });
    if (!tag) in.fail("missing field `" + std::string(tag_key) + "`");
    decode(*tag, out);
    out.payload = in.skipping_elements(1).with_mode(Mode::Buffered);
    return out;
  }
  in.fail_type("internally tagged enum " + std::string(type_name));
}

namespace json {
std::expected<Value, ReadError> parse(std::string_view text) { return from_json<Value>(text); }
}  // namespace json

}  // namespace dovek_formats
