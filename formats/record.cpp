/*
 * Reads records, enumerations and plain values through In, a cursor over a parsed text document, a
 * json::Value or a bare key, and writes records back from the same field tables. Failures end in
 * raise or raise_syntax, which throw ReadFailure, so a reader that returns has succeeded. A
 * document may hold Broken or incomplete nodes, whose syntax fault surfaces when they are reached;
 * code that passes over a value therefore calls check_complete. The mode decides whether errors
 * carry a line and column and how some shapes are accepted. Many checks are ordered so that the
 * first fault in the text is the one reported.
 */
#include "formats/record.h"

#include <charconv>
#include <cmath>

#include "formats/found_values.h"
#include "text/debug.h"

namespace dovek_formats {

// The path isn't part of the text; callers that want it read it from the error.
std::string ReadError::to_string() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Cuts the quoted value out of "invalid type" and "invalid value" messages and keeps its kind:
// "invalid type: integer `5`, expected a map" becomes "invalid type: integer, expected a map". It
// depends on the wording that In::found and the fail functions produce, so the two have to change
// together.
std::string without_found_values(std::string_view message) {
  std::string out;
  for (;;) {
    size_t at = std::string_view::npos, skip = 0;
    for (std::string_view prefix : {"invalid type: ", "invalid value: "})
      if (size_t p = message.find(prefix); p < at) {
        // The nearest prefix wins. A prefix that isn't found gives npos, which can't be less than
        // at and so drops out.
        at = p;
        skip = prefix.size();
      }
    if (at == std::string_view::npos) break;
    out.append(message.substr(0, at + skip));
    // The prefix is consumed before the checks below, so each continue still moves forward and the
    // loop ends.
    message.remove_prefix(at + skip);
    // The kind is the text before its quoted value; a string's value ends at its unescaped quote.
    size_t open = message.find_first_of("`\"");
    size_t comma = message.find(", expected ");
    // A quote after ", expected " belongs to the expected part, as in "invalid type: map, expected
    // `a`", and must stay. The quote must also follow a kind and a space.
    if (open == std::string_view::npos || comma == std::string_view::npos || open > comma || open == 0 ||
        message[open - 1] != ' ')
      continue;
    size_t close = open + 1;
    if (message[open] == '`') close = message.find('`', close);
    else
      while (close < message.size() && message[close] != '"') close += message[close] == '\\' ? 2 : 1;
    // The closing quote is missing. The comparison covers npos from the search as well as an index
    // that stepped over the end after a backslash.
    if (close >= message.size()) continue;
    // Stops one short of the quote to drop the space before it too.
    out.append(message.substr(0, open - 1));
    message.remove_prefix(close + 1);
  }
  out.append(message);
  return out;
}

// One name gives "`a`", two give "`a` or `b`" and three give "one of `a`, `b`, `c`". No names give
// an empty string, so callers handle that case with wording of their own.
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

// Writes a finite number in full with at least one digit after the point, so a float reads
// differently from an integer: 1 becomes "1.0".
std::string describe_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The sign bit is tested and not d < 0, so that negative zero comes out as "-0.0".
  std::string out = std::signbit(d) ? "-" : "";
  d = std::fabs(d);
  if (d == 0) return out + "0.0";
  // The shortest round-trip digits, laid out without an exponent.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t epos = sci.find('e');
  std::string digits(1, sci[0]);
  // A mantissa of one digit has no point, as in "5e-324", where the 'e' is at index 1 and there is
  // nothing more to copy.
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp10 = 0;
  // from_chars doesn't accept a leading plus, so it is stepped over, while a minus is left for it
  // to read.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int point = exp10 + 1;  // digits before the decimal point
  int length = static_cast<int>(digits.size());
  // The digits end before the point, so zeros fill the gap: 1500 has digits "15" and point 4,
  // which gives "15" + "00" + ".0".
  if (point >= length) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0) {
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  } else {
    // The number is below 1: 0.00125 has digits "125" and exponent -3, so point is -2 and two
    // zeros follow "0.".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  }
  return out;
}

namespace {

// Returns s.size() when nothing but white space is left, so callers test the bound before they
// look at the byte.
uint32_t skip_ws(std::string_view s, uint32_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  return i;
}

// json::Type and json::Kind share their first eight values.
json::Kind kind_of(const json::Value& v) { return static_cast<json::Kind>(v.type()); }

}  // namespace

// Asking for the kind of a Broken node raises its syntax error, so callers don't have to handle
// Broken for a document. An incomplete array or object still gives its kind, and its fault comes
// after the elements that were read.
json::Kind In::kind_of_other() const {
  switch (src_) {
    case Src::Doc: {
      json::Kind k = node().kind;
      if (k == json::Kind::Broken) raise_syntax();
      return k;
    }
    case Src::Value:
      return kind_of(value());
    case Src::Key:
      break;
  }
  return json::Kind::String;
}

// A Broken node that begins with something other than 'n' can't be a null, so the answer is false
// and the fault is left for the read that follows. Text such as "nul" goes on to kind(), which
// raises it.
bool In::is_null_other() const {
  if (src_ == Src::Doc) {
    const json::Node& n = node();
    if (n.kind == json::Kind::Broken && !n.incomplete) {
      std::string_view s = ctx_->doc->source();
      if (n.begin < s.size() && s[n.begin] != 'n') return false;
    }
  }
  return kind() == json::Kind::Null;
}

// Reports the document's own syntax fault, whichever node the cursor stands on. Without a recorded
// fault it falls back to an end-of-input message placed at index 0.
void In::raise_syntax() const {
  const json::SyntaxError* f = ctx_->doc->fault();
  ReadError e;
  e.message = f ? f->message : "EOF while parsing a value";
  e.has_position = true;
  auto [l, c] = ctx_->doc->line_column(f ? f->index : 0);
  e.line = l;
  e.column = c;
  // Copied at the moment of the throw, while the path still names the field being read. It is a
  // null pointer when paths aren't tracked.
  if (ctx_->path) e.path = *ctx_->path;
  throw ReadFailure(std::move(e));
}

// Line and column are added just for a document read in Text mode and when the caller asks for
// them. The byte span depends on the document alone, so a buffered value can still carry one.
void In::raise(std::string message, uint32_t byte_index, bool positioned) const {
  ReadError e;
  e.message = std::move(message);
  if (src_ == Src::Doc) {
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
  }
  if (ctx_->path) e.path = *ctx_->path;
  throw ReadFailure(std::move(e));
}

// Neither this nor i64_value checks the kind; the callers here have already switched on kind().
uint64_t In::u64_value() const { return src_ == Src::Doc ? node().u : value().as_u64(); }
int64_t In::i64_value() const { return src_ == Src::Doc ? node().i : value().as_i64(); }

// Names what was found for error messages as a kind, a space and a quoted value, or a bare word
// for null, arrays and objects. without_found_values takes this shape apart.
std::string In::found() const {
  switch (kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return get_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::U64:
      return "integer `" + std::to_string(u64_value()) + "`";
    case json::Kind::I64:
      return "integer `" + std::to_string(i64_value()) + "`";
    case json::Kind::F64:
      return "floating point `" + describe_float(get_f64()) + "`";
    case json::Kind::String:
      return "string " + dovek_text::debug_quoted(get_str());
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
    case json::Kind::Broken:
      break;
  }
  return "value";
}

// Containers are reported at their opening bracket and scalars at their end, matching how far a
// streaming reader has come when it notices the wrong type.
void In::fail_type(std::string_view expected) const {
  json::Kind k = kind();
  bool container = k == json::Kind::Array || k == json::Kind::Object;
  uint32_t at = src_ != Src::Doc ? 0 : container ? node().begin : node().end;
  raise("invalid type: " + found() + ", expected " + std::string(expected), at, /*positioned=*/true);
}

// Placed at the value's end for containers too, unlike fail_type, since the content has to be read
// before it can be judged.
void In::fail_invalid_value(std::string_view expected) const {
  raise("invalid value: " + found() + ", expected " + std::string(expected), src_ == Src::Doc ? node().end : 0,
        /*positioned=*/true);
}

void In::fail(std::string message) const {
  raise(std::move(message), src_ == Src::Doc ? node().end : 0, /*positioned=*/true);
}
void In::fail_at_start(std::string message) const {
  raise(std::move(message), src_ == Src::Doc ? node().begin : 0, /*positioned=*/true);
}
void In::fail_after_key(std::string message) const {
  // raise throws, so the message isn't moved from twice on any path.
  if (!from_text()) raise(std::move(message), 0, /*positioned=*/false);
  // A streaming reader raises the error once it has looked past the key, and takes a closing
  // brace that stands there before it tells where it is.
  std::string_view s = ctx_->doc->source();
  uint32_t at = skip_ws(s, node().end);
  if (at < s.size() && s[at] == '}') ++at;
  raise(std::move(message), at, /*positioned=*/true);
}
void In::fail_at_index(std::string message, uint32_t byte_index) const {
  raise(std::move(message), byte_index, /*positioned=*/true);
}

// Gives a position to an error that was raised without one, at the end of this value. An existing
// position is kept, as it is the more exact one.
void In::place_after(ReadError& e) const {
  if (e.has_position || !from_text()) return;
  auto [l, c] = ctx_->doc->line_column(node().end);
  e.has_position = true;
  e.line = l;
  e.column = c;
}

bool In::get_bool(std::string_view expected) const {
  if (kind() != json::Kind::Bool) fail_type(expected);
  return src_ == Src::Doc ? node().b : value().as_bool();
}

// The result is a view into storage that the source holds, so it has to be copied to outlive that
// source.
std::string_view In::get_str_other(std::string_view expected) const {
  if (kind() != json::Kind::String) fail_type(expected);
  switch (src_) {
    case Src::Doc:
      return ctx_->doc->str(node_);
    case Src::Value:
      return value().as_string();
    case Src::Key:
      break;
  }
  return *static_cast<const std::string*>(ref_);
}

// Integers are accepted and converted, which rounds those beyond 2^53 that a double can't hold
// exactly. Text that looks like a number is refused like any other string.
double In::get_f64(std::string_view expected) const {
  switch (kind()) {
    case json::Kind::F64:
      return src_ == Src::Doc ? node().f : value().as_f64();
    case json::Kind::U64:
      return static_cast<double>(u64_value());
    case json::Kind::I64:
      return static_cast<double>(i64_value());
    default:
      fail_type(expected);
  }
}

// Needed wherever a value is passed over or buffered: without it a syntax fault inside the value
// would go unreported. Values and keys have no unparsed text, so there is nothing to check for
// them.
void In::check_complete() const {
  if (src_ != Src::Doc) return;
  const json::Node& n = node();
  if (n.kind == json::Kind::Broken || n.incomplete) raise_syntax();
}

// The check comes first so that a syntax fault still carries its position; once in Buffered mode,
// raise adds no line or column.
In In::buffered() const {
  check_complete();
  return with_mode(Mode::Buffered);
}

void In::visit_members(Callback<Member> cb) const {
  if (kind() != json::Kind::Object) fail_type("a map");
  // Tested by data() and not by emptiness, so that a member whose name is the empty string can be
  // hidden as well.
  bool hiding = hidden_key_.data() != nullptr;
  if (src_ == Src::Value) {
    for (const auto& [name, v] : value().as_object()) {
      if (hiding && name == hidden_key_) continue;
      cb.call(cb.f, Member{In(*ctx_, name, mode_), In(*ctx_, v, mode_), name});
    }
    return;
  }
  const json::Doc& doc = *ctx_->doc;
  const json::Node& n = node();
  // Nodes lie flat in document order: the object, then each key followed by its value and all that
  // the value contains. In {"a":[1,2],"b":3} with the object at node 0, "a" is 1, its array is 2
  // and the array's next is 5, the key "b".
  uint32_t i = node_ + 1;
  for (uint32_t m = 0; m < n.count; ++m) {
    uint32_t v = i + 1;
    std::string_view name = doc.str(i);
    uint32_t after = doc.node(v).next;
    if (!hiding || name != hidden_key_) cb.call(cb.f, Member{In(*ctx_, i, mode_), In(*ctx_, v, mode_), name});
    i = after;
  }
  // Raised after the members that were read, so a fault inside one of them is reported before the
  // point where the text broke off.
  if (n.incomplete) raise_syntax();
}

void In::visit_elements(Callback<In> cb) const {
  Elements it(*this);
  while (std::optional<In> e = it.next()) cb.call(cb.f, *e);
}

In::Elements In::elements() const { return Elements(*this); }

// Sets up the walk past any elements the view skips. at_ is an array index for a json::Value but a
// node index for a document; after_ is the byte just past the last element taken, or past the
// opening bracket.
In::Elements::Elements(const In& array) : array_(array) {
  if (array.kind() != json::Kind::Array) array.fail_type("a sequence");
  uint32_t count;
  if (array.src_ == Src::Value) {
    count = static_cast<uint32_t>(array.value().as_array().size());
    at_ = std::min(array.skip_elems_, count);
  } else {
    const json::Doc& doc = *array.ctx_->doc;
    count = array.node().count;
    at_ = array.node_ + 1;
    after_ = array.node().begin + 1;
    // Elements differ in how many nodes they span, so skipping has to follow next from one to
    // another. after_ is read first, while at_ still names the skipped element.
    for (uint32_t e = 0; e < array.skip_elems_ && e < count; ++e) {
      after_ = doc.node(at_).end;
      at_ = doc.node(at_).next;
    }
  }
  // Compared before subtracting, because the unsigned difference would wrap when more elements are
  // skipped than exist.
  left_ = count > array.skip_elems_ ? count - array.skip_elems_ : 0;
}

std::optional<In> In::Elements::next() {
  if (left_ == 0) {
    // The text broke off after the elements read so far: the fault stands where the next one would.
    if (!ended_ && array_.src_ == Src::Doc && array_.node().incomplete) array_.raise_syntax();
    // Tells end_of_fields that the end was reached and checked, so it has nothing more to do.
    ended_ = true;
    return std::nullopt;
  }
  --left_;
  ++taken_;
  if (array_.src_ == Src::Value) return In(*array_.ctx_, array_.value().as_array()[at_++], array_.mode_);
  uint32_t i = at_;
  const json::Node& n = array_.ctx_->doc->node(i);
  at_ = n.next;
  after_ = n.end;
  return In(*array_.ctx_, i, array_.mode_);
}

// Called after the last field was read, to refuse surplus elements. For "[1, 2, 3]" read into two
// fields, after_ is 5, where the comma stands; the next byte of interest is '3' at 7, so "trailing
// characters" is reported at 8.
void In::Elements::end_of_fields() const {
  if (ended_) return;
  if (array_.from_text()) {
    // Where a streaming reader stands after the last field's element: the closing bracket ends
    // the record; a comma and anything but a bracket, or any other byte, is trailing.
    std::string_view s = array_.ctx_->doc->source();
    uint32_t at = skip_ws(s, after_);
    if (at >= s.size()) array_.fail_at_index("EOF while parsing a list", static_cast<uint32_t>(s.size()));
    if (s[at] == ']') return;
    if (s[at] == ',') {
      at = skip_ws(s, at + 1);
      if (at < s.size() && s[at] == ']') array_.fail_at_index("trailing comma", at + 1);
    }
    // The bound matters when the text ends right after a comma, where at + 1 would pass the end.
    array_.fail_at_index("trailing characters", std::min<uint32_t>(at + 1, static_cast<uint32_t>(s.size())));
  }
  if (left_ == 0) return;
  uint32_t total = taken_ + left_;
  // Three elements for two fields give "invalid length 3, expected 2 elements in sequence" here,
  // while the other modes say "expected fewer elements in array".
  if (array_.mode_ == Mode::Buffered) {
    array_.fail("invalid length " + std::to_string(total) + ", expected " + std::to_string(taken_) +
                (taken_ == 1 ? " element in sequence" : " elements in sequence"));
  }
  array_.fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
}

// Counts what the view shows: skipped elements are taken off, and a hidden key isn't counted.
uint32_t In::size() const {
  if (src_ == Src::Key) return 0;
  if (kind() == json::Kind::Array) {
    uint32_t n = src_ == Src::Value ? static_cast<uint32_t>(value().as_array().size()) : node().count;
    return n > skip_elems_ ? n - skip_elems_ : 0;
  }
  if (hidden_key_.data() != nullptr) {
    uint32_t shown = 0;
    // Counted by visiting, since the stored count can't tell whether the hidden key is present or
    // how often.
    for_each_member([&](const Member&) { ++shown; });
    return shown;
  }
  return src_ == Src::Value ? static_cast<uint32_t>(value().as_object().size()) : node().count;
}

// Builds a json::Value of the whole subtree, checking first that its text is complete.
json::Value In::to_value() const {
  check_complete();
  // A plain value can be returned as it stands. With skipped elements or a hidden key it has to be
  // rebuilt below, or they would come back.
  if (src_ == Src::Value && skip_elems_ == 0 && hidden_key_.data() == nullptr) return value();
  switch (kind()) {
    case json::Kind::Null:
      return json::Value();
    case json::Kind::Bool:
      return json::Value(get_bool());
    case json::Kind::U64:
      return json::Value(u64_value());
    case json::Kind::I64:
      return json::Value::integer(i64_value());
    case json::Kind::F64:
      return json::Value(get_f64());
    case json::Kind::String:
      return json::Value(std::string(get_str()));
    case json::Kind::Array: {
      json::Array a;
      a.reserve(size());
      for_each_element([&](const In& e) { a.push_back(e.to_value()); });
      return json::Value(std::move(a));
    }
    case json::Kind::Object: {
      json::Object o;
      // When text repeats a key, the later value replaces the earlier one.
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
  // Reads for example "unknown variant `x`, expected `a` or `b`".
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) msg += "there are no variants";
  else msg += "expected " + one_of(names);
  at.fail(std::move(msg));
}

namespace {

// Returns the index of the first equal name and throws otherwise. `at` decides where the error is
// placed: the string itself, or the key when the variant is written as an object.
size_t lookup(In at, std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  fail_unknown_variant(at, name, names);
}

struct SingleMember {
  std::optional<In::Member> first;
  uint32_t count = 0;
};

// Visits every member although it keeps just the first, so that count is exact and a fault later
// in the object is raised here.
SingleMember members_of(In in) {
  SingleMember s;
  in.for_each_member([&](const In::Member& m) {
    if (s.count++ == 0) s.first = m;
  });
  return s;
}

// Text reads go as a streaming reader goes. It looks at the first byte: a string or an object,
// else "expected value" there. Of an object it reads the first key and value only, and then
// expects the closing brace (text_variant_end). Gives the object's first member, or none for a
// string.
std::optional<In::Member> text_variant_start(In in) {
  const json::Doc& doc = *in.ctx().doc;
  const json::Node& n = in.node();
  std::string_view s = doc.source();
  // A Broken node marked incomplete never began: its fault comes first.
  bool began = !(n.kind == json::Kind::Broken && n.incomplete);
  if (began && n.begin < s.size() && s[n.begin] != '"' && s[n.begin] != '{')
    in.fail_at_index("expected value", n.begin + 1);
  // This kind() call is also what raises the fault of a node that never began, which the byte
  // check above let pass.
  if (in.kind() != json::Kind::Object) return std::nullopt;
  if (n.count == 0) {
    // In "{}" the closing brace stands where a variant name was expected.
    in.check_complete();
    // For "{}" the brace is at index 1, and the error is placed one past it, at 2.
    in.fail_at_index("expected value", skip_ws(s, n.begin + 1) + 1);
  }
  // The first key is the node right after the object and its value the node after that, since a
  // key takes a single node.
  uint32_t key = in.index() + 1;
  return In::Member{In(in.ctx(), key, Mode::Text), In(in.ctx(), key + 1, Mode::Text), doc.str(key)};
}

// After the one member's value: only the closing brace may follow.
void text_variant_end(In in, const In::Member& m) {
  // In {"a":null,"b":1} the byte after the value is a comma, so a second member is refused right
  // there without being read.
  std::string_view s = in.ctx().doc->source();
  uint32_t at = skip_ws(s, m.value.node().end);
  if (at >= s.size()) in.fail_at_index("EOF while parsing an object", static_cast<uint32_t>(s.size()));
  if (s[at] != '}') m.key.fail_at_index("expected value", at);
}

}  // namespace

// Accepts a variant without content as "a" or as {"a": null} and returns its index in names. In
// text the name is checked first, then the value, then the closing brace, so faults come out in
// the order they stand.
size_t read_unit_variant(In in, std::span<const std::string_view> names) {
  if (in.from_text()) {
    std::optional<In::Member> m = text_variant_start(in);
    if (!m) return lookup(in, in.get_str(), names);
    size_t idx = lookup(m->key, m->name, names);
    if (!m->value.is_null()) m->value.fail_type("unit");
    text_variant_end(in, *m);
    return idx;
  }
  json::Kind k = in.kind();
  if (k == json::Kind::String) return lookup(in, in.get_str(), names);
  if (k == json::Kind::Object) {
    SingleMember s = members_of(in);
    if (s.count != 1) in.fail_invalid_value("map with a single key");
    size_t idx = lookup(s.first->key, s.first->name, names);
    json::Kind vk = s.first->value.kind();
    if (vk == json::Kind::Null) return idx;
    // A buffered read also takes an empty object as "no content", so {"a": {}} passes here but is
    // refused for a parsed value and for text.
    if (vk == json::Kind::Object && in.mode() == Mode::Buffered && s.first->value.size() == 0) return idx;
    s.first->value.fail_type("unit");
  }
  in.fail_type("string or map");
}

namespace {

std::string_view toml_type_name(json::Kind k) {
  switch (k) {
    case json::Kind::String:
      return "string";
    case json::Kind::U64:
    case json::Kind::I64:
      return "integer";
    case json::Kind::F64:
      return "float";
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Array:
      return "array";
    case json::Kind::Object:
      return "table";
    // Covers null and Broken, for which there is no TOML type name.
    default:
      return "value";
  }
}

// A TOML date-time is a table holding only the private date-time key; an enumeration must still
// see it as a date-time, not as a table.
bool is_toml_datetime(const In& in) {
  // The size test ensures that the visit below sees a single member, so the flag reflects that
  // one.
  if (in.kind() != json::Kind::Object || in.size() != 1) return false;
  bool only_datetime = false;
  in.for_each_member([&](const In::Member& m) { only_datetime = m.name == json::kTomlDatetimeKey; });
  return only_datetime;
}

}  // namespace

// Accepts "a", or a table with one key whose value is an empty table or an empty array. The
// messages carry TOML wording, so this stands apart from read_unit_variant.
size_t read_toml_unit_variant(In in, std::span<const std::string_view> names) {
  json::Kind k = in.kind();
  if (k == json::Kind::String) return lookup(in, in.get_str(), names);
  if (k != json::Kind::Object || is_toml_datetime(in)) in.fail("wanted string or table");
  SingleMember s = members_of(in);
  if (s.count == 0) in.fail("wanted exactly 1 element, found 0 elements");
  if (s.count > 1) in.fail("wanted exactly 1 element, more than 1 element");
  size_t index = lookup(s.first->key, s.first->name, names);
  const In& value = s.first->value;
  // Has to precede the switch, where a date-time would count as a table with content and give a
  // misleading message.
  if (is_toml_datetime(value)) value.fail("expected table, found datetime");
  switch (value.kind()) {
    case json::Kind::Object:
      if (value.size() != 0) value.fail("expected empty table");
      break;
    case json::Kind::Array:
      if (value.size() != 0) value.fail("expected empty array");
      break;
    default:
      value.fail("expected table, found " + std::string(toml_type_name(value.kind())));
  }
  return index;
}

// Returns the variant's index and its content, with no content for the plain string form. In text
// the closing brace isn't checked yet, because the caller has still to read the content;
// check_single_member does that afterwards.
std::pair<size_t, std::optional<In>> read_external_variant(In in, std::span<const std::string_view> names) {
  if (in.from_text()) {
    std::optional<In::Member> m = text_variant_start(in);
    if (!m) return {lookup(in, in.get_str(), names), std::nullopt};
    return {lookup(m->key, m->name, names), m->value};
  }
  json::Kind k = in.kind();
  if (k == json::Kind::String) return {lookup(in, in.get_str(), names), std::nullopt};
  if (k == json::Kind::Object) {
    SingleMember s = members_of(in);
    // Outside text the members are all at hand, so their number is checked before the name.
    if (s.count != 1) in.fail_invalid_value("map with a single key");
    return {lookup(s.first->key, s.first->name, names), s.first->value};
  }
  in.fail_type("string or map");
}

// Completes a text read begun by read_external_variant, which has made sure that the object has a
// first member. The string form returns at once, having no brace to check.
void check_single_member(In in) {
  if (!in.from_text() || in.kind() != json::Kind::Object) return;
  uint32_t key = in.index() + 1;
  // The name is left empty because text_variant_end uses just the key's and value's positions.
  text_variant_end(in, In::Member{In(in.ctx(), key, Mode::Text), In(in.ctx(), key + 1, Mode::Text), {}});
}

// Finds the tag inside the object itself, or as the first element of an array, and returns the
// variant with a payload that shows the rest. names.size() as the variant stands for "some other
// tag" when has_other is set, with the text kept in out.tag.
InternalTag read_internal_tag(In in, std::string_view tag_key, std::span<const std::string_view> names,
                              std::string_view type_name, bool has_other, bool names_only) {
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
      // A number is taken as an index into the names: 1 selects names[1] and the tag becomes "1".
      case json::Kind::U64: {
        // A parsed value hands its tag over as a string or not at all.
        if (names_only || tag.mode() == Mode::Value) tag.fail_type("variant identifier");
        uint64_t n = tag.get_int<uint64_t>("u64");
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
        // Decoded as soon as it is met, so an unknown tag is reported before a fault in a later
        // member.
        decode(m.value, out);
      } else {
        // The payload is buffered afterwards, so each of the other members must be whole, even
        // though none is interpreted here.
        m.value.check_complete();
      }
    });
    if (!tag) in.fail("missing field `" + std::string(tag_key) + "`");
    // A view over the same object with the tag hidden, not a copy. Being buffered, its type errors
    // carry no line or column.
    out.payload = in.hiding_key(tag_key).with_mode(Mode::Buffered);
    return out;
  }
  if (k == json::Kind::Array) {
    in.check_complete();
    std::optional<In> tag;
    in.for_each_element([&](const In& e) {
      // Keeps the first element and lets the walk run to its end.
      if (!tag) tag = e;
    });
    if (!tag) in.fail("missing field `" + std::string(tag_key) + "`");
    decode(*tag, out);
    out.payload = in.skipping_elements(1).with_mode(Mode::Buffered);
    return out;
  }
  in.fail_type("internally tagged enum " + std::string(type_name));
}

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

// Compares every pair, so the cost grows with the square of the count. A search that starts from a
// hint, as in find_field, gives the right field just when this holds.
bool keys_unique(const FieldOps* fields, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = i + 1; j < count; ++j)
      if (fields[i].key == fields[j].key) return false;
  return true;
}

// Sets bit i for each field that has neither kOptional nor kDefault: of three fields with the
// middle one optional, the result is binary 101.
uint64_t required_fields(const FieldOps* fields, uint32_t count) {
  // One word can't hold the bits of a larger record. The 0 doesn't mean that nothing is required,
  // so read_object uses the mask just up to 64 fields.
  if (count > 64) return 0;
  uint64_t bits = 0;
  for (uint32_t i = 0; i < count; ++i)
    if ((fields[i].flags & (kOptional | kDefault)) == 0) bits |= uint64_t{1} << i;
  return bits;
}

}  // namespace detail

namespace {

// Plain byte arithmetic: record must point to an object of the type whose offsets the table holds.
void* member_at(void* record, const FieldOps& f) { return static_cast<char*>(record) + f.offset; }
const void* member_at(const void* record, const FieldOps& f) { return static_cast<const char*>(record) + f.offset; }

bool has_default(const FieldOps& f) { return (f.flags & (kOptional | kDefault)) != 0; }

[[gnu::always_inline]] inline void read_field(const FieldOps& f, const In& value, void* out, const RecordTable& t) {
  // A null here sets the field to the table's default, overwriting what out held. A missing field,
  // by contrast, is left untouched.
  if ((f.flags & kNullAsMissing) && value.is_null()) {
    f.assign(member_at(out, f), member_at(t.defaults, f));
    return;
  }
  f.read(value, member_at(out, f));
}

// The field named `name`; t.count when there is none. Fields mostly come in the order of the
// description, so with unique keys the search starts after the field found last.
[[gnu::always_inline]] inline uint32_t find_field(const RecordTable& t, std::string_view name, uint32_t hint) {
  auto named = [&](uint32_t i) { return json::same_bytes(t.fields[i].key, name); };
  // With repeated keys the search must start at the front, so that the first field of that name is
  // found whatever came before.
  if (!t.unique_keys) hint = 0;
  for (uint32_t i = hint; i < t.count; ++i)
    if (named(i)) return i;
  // Wraps around to the fields before the hint, for members that come out of order.
  for (uint32_t i = 0; i < hint; ++i)
    if (named(i)) return i;
  return t.count;
}

[[noreturn]] void fail_unknown_field(const RecordTable& t, std::string_view name, const In& key) {
  std::string msg = "unknown field `" + std::string(name) + "`, ";
  if (t.count == 0) {
    msg += "there are no fields";
  } else {
    std::vector<std::string_view> keys;
    keys.reserve(t.count);
    for (uint32_t i = 0; i < t.count; ++i) keys.push_back(t.fields[i].key);
    msg += "expected " + one_of(keys);
  }
  key.fail_after_key(std::move(msg));
}

// The fields a read has met, a bit each: one word on the stack, more on the heap for larger
// records.
class SeenFields {
 public:
  explicit SeenFields(uint32_t n) {
    // Rounds up to whole words: 65 fields take two. Up to 64 fields the vector stays empty, which
    // is how word() knows to use local_.
    if (n > 64) heap_.resize((n + 63) / 64);
  }
  // Whether field i was met before; it is met from now on.
  bool met_again(uint32_t i) {
    uint64_t& w = word(i);
    const uint64_t bit = uint64_t{1} << (i % 64);
    const bool again = (w & bit) != 0;
    w |= bit;
    return again;
  }
  bool met(uint32_t i) { return (word(i) & (uint64_t{1} << (i % 64))) != 0; }
  // Whether every field of `required` was met; only for records of at most 64 fields.
  bool met_all(uint64_t required) const { return (local_ & required) == required; }

 private:
  uint64_t& word(uint32_t i) { return heap_.empty() ? local_ : heap_[i / 64]; }
  uint64_t local_ = 0;
  std::vector<uint64_t> heap_;
};

// Matches members to fields by name, in whatever order they come, and looks for missing fields at
// the end. A missing field with a default isn't written, so out should hold the wanted value
// already.
void read_object(const In& in, void* out, const RecordTable& t) {
  const uint32_t n = t.count;
  SeenFields seen(n);
  std::vector<std::string>* path = in.ctx().path;
  uint32_t hint = 0;
  // `key()` gives the member's key, which only errors need.
  auto member = [&](std::string_view name, const In& value, const auto& key) {
    uint32_t idx = find_field(t, name, hint);
    if (idx == n) {
      if (t.deny_unknown) fail_unknown_field(t, name, key());
      if (in.ctx().opts && in.ctx().opts->on_unknown && path) {
        // The unknown name is on the path just for the callback, which thus gets the full path to
        // the member.
        path->emplace_back(name);
        in.ctx().opts->on_unknown(*path);
        path->pop_back();
      }
      // The value is skipped unread, so this is the one place where a syntax fault inside it can
      // surface.
      value.check_complete();
      return;
    }
    // Points at the field after this one, and back at the front after the last.
    hint = idx + 1 < n ? idx + 1 : 0;
    if (seen.met_again(idx)) key().fail_after_key("duplicate field `" + std::string(name) + "`");
    // On the path while the field is read, so that an error raised at any depth copies the full
    // route to it.
    if (path) path->emplace_back(name);
    read_field(t.fields[idx], value, out, t);
    if (path) path->pop_back();
  };
  if (in.members_are_doc_nodes()) {
    // Node by node, as visiting would go, without a callback and a key value for every member.
    const json::Doc& doc = *in.ctx().doc;
    uint32_t key = in.index() + 1;
    for (uint32_t m = 0, count = in.node().count; m < count; ++m) {
      const uint32_t value = key + 1;
      const uint32_t next = doc.node(value).next;
      member(doc.str(key), In(in.ctx(), value, in.mode()), [&] { return In(in.ctx(), key, in.mode()); });
      key = next;
    }
    // Takes the place of the check at the end of visit_members, which this loop bypasses.
    in.check_complete();
  } else {
    in.for_each_member([&](const In::Member& m) { member(m.name, m.value, [&] { return m.key; }); });
  }
  // The quick way out for a complete record. The mask covers the one local word, hence the size
  // test.
  if (n <= 64 && seen.met_all(t.required)) return;
  // Reports the first missing field in table order, and is also how records of more than 64 fields
  // are checked.
  for (uint32_t j = 0; j < n; ++j)
    if (!seen.met(j) && !has_default(t.fields[j])) in.fail("missing field `" + std::string(t.fields[j].key) + "`");
}

void read_array(const In& in, void* out, const RecordTable& t) {
  const uint32_t n = t.count;
  // Element i is read into field i as it goes, so the first fault in the text wins.
  In::Elements elems = in.elements();
  for (uint32_t j = 0; j < n; ++j) {
    const FieldOps& f = t.fields[j];
    if (std::optional<In> e = elems.next()) {
      std::vector<std::string>* path = in.ctx().path;
      if (path) path->push_back(std::to_string(j));
      read_field(f, *e, out, t);
      if (path) path->pop_back();
    } else if (!has_default(f) || (f.flags & kSeqRequired)) {
      // Reached when the array ends before a field that needs an element; kSeqRequired demands one
      // even where a default exists. One element for three required fields gives "invalid length
      // 1, expected struct ... with 3 elements".
      in.fail("invalid length " + std::to_string(j) + ", expected struct " + std::string(t.name) + " with " +
              std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
  }
  // Refuses elements beyond the last field and, in text, whatever else stands before the closing
  // bracket.
  elems.end_of_fields();
}

}  // namespace

// Picks the reader by shape: an object by name, and an array by position if the options allow it.
// Anything else is a type error, worded by o.expecting when that is set.
void read_record_fields(const In& in, void* out, const RecordTable& t, const RecordReadOptions& o) {
  json::Kind k = in.kind();
  if (k == json::Kind::Object) return read_object(in, out, t);
  if (k == json::Kind::Array && o.allow_array) return read_array(in, out, t);
  if (!o.expecting.empty()) in.fail_type(o.expecting);
  in.fail_type("struct " + std::string(t.name));
}

// Prepares a used record for another read, which leaves missing fields as they are and would
// otherwise keep old values. A field's own clear is preferred over assigning the default.
void reset_fields_keeping_room(void* out, const RecordTable& t) {
  for (uint32_t i = 0; i < t.count; ++i) {
    const FieldOps& f = t.fields[i];
    if (f.clear) f.clear(member_at(out, f));
    else f.assign(member_at(out, f), member_at(t.defaults, f));
  }
}

// Writes the fields in table order into an object that the caller opens and closes. The tests run
// from the strongest rule down: kSkipWrite, then the writer's every_field, then the omission of
// absent, empty and default values.
void write_record_fields(Writer& w, const void* v, const RecordTable& t) {
  for (uint32_t i = 0; i < t.count; ++i) {
    const FieldOps& f = t.fields[i];
    if (f.flags & kSkipWrite) continue;
    const void* m = member_at(v, f);
    if (w.every_field()) {
      w.key(f.key);
      f.write(w, m);
      continue;
    }
    if ((f.flags & kOptional) && f.is_none && f.is_none(m)) {
      // An absent optional is normally left out altogether; this flag writes it as an explicit
      // null.
      if (f.flags & kWriteNull) {
        w.key(f.key);
        w.null();
      }
      continue;
    }
    if ((f.flags & kSkipIfEmpty) && f.is_empty && f.is_empty(m)) continue;
    // Compared with the same field of the table's default record, so a default other than zero or
    // empty is also left out.
    if ((f.flags & kSkipIfDefault) && f.equal && f.equal(m, member_at(t.defaults, f))) continue;
    w.key(f.key);
    f.write(w, m);
  }
}

namespace json {
// Uses the general typed read with Value as its target, so failures come back as a ReadError in
// the result.
std::expected<Value, ReadError> parse(std::string_view text) { return from_json<Value>(text); }
}  // namespace json

}  // namespace dovek_formats
