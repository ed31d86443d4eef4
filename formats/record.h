#pragma once

// Typed records over JSON: one declarative description of a record gives its reader and its writer.
//
//   struct Image { std::string path; std::optional<uint32_t> width; std::vector<std::string> tags; };
//   inline constexpr auto describe(dovek_formats::tag_t<Image>) {
//     using namespace dovek_formats;
//     return record<Image>("Image",
//         req("path", &Image::path),
//         opt("width", &Image::width),                  // absent or null: none; left out when none
//         def("tags", &Image::tags, kSkipIfEmpty));    // absent: the default of Image{}
//   }
//   dovek_formats::to_json(image);  dovek_formats::from_json<Image>(text);  dovek_formats::from_value<Image>(value);
//
// `describe` is found by argument-dependent lookup, so it lives in the record's own namespace.
// Enumerations without data: `enumeration<E>("E", {"a", "b"})`, enumerators numbered 0..n-1;
// `.toml_form()` reads them as config.toml spells them (see formats/codec_fwd.h).
// A record shown to the model as a JSON schema gives its fields notes with `.with({...})`
// (formats/field_schema.h); formats/json_schema.h builds the schema.
//
// Reading follows one rule set with three sources:
//   Mode::Text      straight from text: repeated keys refused, errors carry "at line L column C";
//   Mode::Buffered  a value already read whole out of the text (members kept in order and
//                   repeated), as tagged unions and envelopes read their payloads; no position;
//   Mode::Value     from a parsed json::Value (members in key order, repeats already collapsed).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/errors.h"
#include "formats/field_schema.h"
#include "formats/json_doc.h"
#include "formats/json_value.h"
#include "formats/json_write.h"

namespace dovek_formats {

enum class Mode : uint8_t { Text, Buffered, Value };

struct ReadOptions {
  // Called with the key path (the key last) of every key that a record does not know and skips.
  std::function<void(const std::vector<std::string>&)> on_unknown;
  // Keep the key path of the value being read, for `on_unknown` and ReadError::path.
  bool track_path = false;
};

// What a read goes through: a parsed text (`doc`), or a value tree when `doc` is null.
struct ReadCtx {
  const json::Doc* doc = nullptr;
  const ReadOptions* opts = nullptr;
  std::vector<std::string>* path = nullptr;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// A float as read errors show it: the shortest round-trip digits without an exponent, with ".0"
// when there is no fraction ("1.0", "10000000000000000.0", "0.00000015").
std::string describe_float(double d);

// ---------------------------------------------------------------------------------------------
// A value being read: a node of a parsed text, or a node of a value tree. Every record reader
// goes through this one interface, whatever the source.

class In {
 public:
  // A node of the document `ctx.doc`.
  In(const ReadCtx& ctx, uint32_t node, Mode mode) : ctx_(&ctx), node_(node), mode_(mode) {}
  // A value of a tree (`ctx.doc` null); the tree outlives the read.
  In(const ReadCtx& ctx, const json::Value& v, Mode mode) : ctx_(&ctx), ref_(&v), src_(Src::Value), mode_(mode) {}

  // The kind of value; a value cut off by a syntax error raises that error here.
  json::Kind kind() const {
    // Inline for a whole node of a document, which every field of a record asks about.
    if (src_ == Src::Doc && node().kind != json::Kind::Broken) return node().kind;
    return kind_of_other();
  }
  // Whether the value is null. A text value cut off by a syntax error raises it only when it
  // begins as null would; a reader that peeks at the first byte decides about the others.
  bool is_null() const {
    if (src_ == Src::Doc && node().kind != json::Kind::Broken) return node().kind == json::Kind::Null;
    return is_null_other();
  }
  Mode mode() const { return mode_; }
  const ReadCtx& ctx() const { return *ctx_; }
  // The document node; only for values of a document.
  uint32_t index() const { return node_; }
  const json::Node& node() const { return ctx_->doc->node(node_); }
  bool from_text() const { return src_ == Src::Doc && mode_ == Mode::Text; }

  bool get_bool(std::string_view expected = "a boolean") const;
  std::string_view get_str(std::string_view expected = "a string") const {
    // Inline for a string of a document, which most string fields are.
    if (src_ == Src::Doc && node().kind == json::Kind::String) return ctx_->doc->str(node_);
    return get_str_other(expected);
  }
  template <class I>
  I get_int(std::string_view width) const;
  // Any JSON number as a double (integers convert).
  double get_f64(std::string_view expected = "f64") const;

  // The same value read as buffered: a syntax error anywhere inside it is raised now.
  In buffered() const;
  // Raises the text's syntax error if it falls inside this value.
  void check_complete() const;

  struct Member;
  class Elements;
  // Members in source order; the end of a container cut off by a syntax error raises it.
  template <class F>
  void for_each_member(F&& f) const;
  template <class F>
  void for_each_element(F&& f) const;
  // Elements one at a time; a syntax error in the text is raised only when reached.
  Elements elements() const;
  uint32_t size() const;  // members or elements read (skipped ones excluded)
  // Whether the members are all the nodes of a document's object, none hidden: a reader may then
  // walk them itself (the first key at index() + 1, each value after its key, the next key at the
  // value's `next`) and call check_complete() after the last.
  bool members_are_doc_nodes() const { return src_ == Src::Doc && hidden_key_.data() == nullptr; }
  // The same for an array's elements, none skipped: the first at index() + 1, each next at the
  // element's `next`.
  bool elements_are_doc_nodes() const { return src_ == Src::Doc && skip_elems_ == 0; }

  // The value as a free JSON value (objects keep the last of repeated keys).
  json::Value to_value() const;
  std::string found() const;

  // Failures. A text read places type errors of arrays and objects before their opening bracket
  // and every other error after the value, as a streaming reader would.
  [[noreturn]] void fail_type(std::string_view expected) const;
  [[noreturn]] void fail_invalid_value(std::string_view expected) const;  // "invalid value: <found>, ..."
  [[noreturn]] void fail(std::string message) const;                      // after the value
  [[noreturn]] void fail_at_start(std::string message) const;             // before the value
  // For a key: after the key and the whitespace behind it, and after the object's closing brace
  // when that follows (repeated or unknown keys).
  [[noreturn]] void fail_after_key(std::string message) const;
  [[noreturn]] void fail_at_index(std::string message, uint32_t byte_index) const;
  // Gives an error raised while reading a buffered payload the position after this value.
  void place_after(ReadError& e) const;

  // Arrays: skip leading elements; objects: hide one key (the tag of a tagged union).
  In skipping_elements(uint32_t n) const {
    In c = *this;
    c.skip_elems_ = n;
    return c;
  }
  In hiding_key(std::string_view key) const {
    In c = *this;
    c.hidden_key_ = key;
    return c;
  }
  In with_mode(Mode m) const {
    In c = *this;
    c.mode_ = m;
    return c;
  }

 private:
  // Value: a json::Value; Key: a member key of a value tree (a std::string).
  enum class Src : uint8_t { Doc, Value, Key };
  In(const ReadCtx& ctx, const std::string& key, Mode mode) : ctx_(&ctx), ref_(&key), src_(Src::Key), mode_(mode) {}
  const json::Value& value() const { return *static_cast<const json::Value*>(ref_); }

  // Type-erased callbacks keep the iteration out of the templates.
  template <class A>
  struct Callback {
    void* f;
    void (*call)(void*, const A&);
  };
  template <class A, class F>
  static Callback<A> callback(F& f) {
    return {const_cast<void*>(static_cast<const void*>(&f)), [](void* p, const A& a) { (*static_cast<F*>(p))(a); }};
  }
  json::Kind kind_of_other() const;
  bool is_null_other() const;
  std::string_view get_str_other(std::string_view expected) const;
  void visit_members(Callback<Member> cb) const;
  void visit_elements(Callback<In> cb) const;
  uint64_t u64_value() const;
  int64_t i64_value() const;
  [[noreturn]] void raise(std::string message, uint32_t byte_index, bool positioned) const;
  [[noreturn]] void raise_syntax() const;

  const ReadCtx* ctx_;
  const void* ref_ = nullptr;
  uint32_t node_ = 0;
  Src src_ = Src::Doc;
  Mode mode_;
  uint32_t skip_elems_ = 0;
  std::string_view hidden_key_;
};

struct In::Member {
  In key;
  In value;
  std::string_view name;
};

class In::Elements {
 public:
  explicit Elements(const In& array);
  std::optional<In> next();
  // After the last element that a record's fields take: elements left over fail. From text,
  // where a streaming reader stands after those fields ("trailing characters"), before any fault
  // further on; otherwise with the array's whole length.
  void end_of_fields() const;

 private:
  In array_;
  uint32_t at_;         // the next node, or the next index in the value's array
  uint32_t after_ = 0;  // text: the byte after the last element passed, or after the bracket
  uint32_t taken_ = 0;
  uint32_t left_;  // elements not yet taken
  bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is written and read. Specialise for custom types:
//   template <> struct dovek_formats::Codec<T> { static void write(Writer&, const T&); static void read(In, T&); };

// Field flags.
enum : uint32_t {
  kRequired = 0,
  kOptional = 1u << 0,       // absent (or null) leaves the default; set by opt()
  kDefault = 1u << 1,        // absent leaves the record's default value; set by def()
  kNullAsMissing = 1u << 2,  // null reads like an absent key
  kSkipIfEmpty = 1u << 3,    // written only when not empty()
  kSkipIfDefault = 1u << 4,  // written only when different from the record's default
  kWriteNull = 1u << 5,      // an optional written as null when none
  kSkipWrite = 1u << 6,      // never written
  kSeqRequired = 1u << 7,    // the array form must hold the element even where an object may omit the key
};

// A field that a JSON schema knows only by its description (`schema` of FieldDesc).
struct NoFieldSchema {};

// N: NoFieldSchema, or FieldSchema once `with` gave the field what a JSON schema of the record
// says of it; only fields of records shown as schemas carry one.
template <class T, class M, class C, class N = NoFieldSchema>
struct FieldDesc {
  using record_type = T;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M T::*member;
  uint32_t flags;
  [[no_unique_address]] N schema{};
  constexpr FieldDesc<T, M, C, FieldSchema> with(FieldSchema s) const { return {key, member, flags, s}; }
};

template <class M>
struct OptionalCodec;  // an optional member whose inner value uses C

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  bool deny_unknown = false;
  constexpr RecordDesc deny_unknown_fields() const {
    RecordDesc c = *this;
    c.deny_unknown = true;
    return c;
  }
};

template <class T, class... F>
constexpr auto record(std::string_view name, F... f) {
  return RecordDesc<T, F...>{name, std::tuple<F...>{f...}};
}

// A required field.
template <class C = void, class T, class M>
constexpr auto req(std::string_view key, M T::*m, uint32_t flags = 0) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return FieldDesc<T, M, Cd>{key, m, flags};
}
// A std::optional field: absent or null reads as none; none is left out unless kWriteNull.
// A custom codec C applies to the inner value.
template <class C = void, class T, class M>
constexpr auto opt(std::string_view key, std::optional<M> T::*m, uint32_t flags = 0) {
  using Inner = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return FieldDesc<T, std::optional<M>, OptionalCodec<Inner>>{key, m, flags | kOptional | kNullAsMissing};
}
// A field with a default: absent leaves the value of T{}; null goes to the codec unless kNullAsMissing.
template <class C = void, class T, class M>
constexpr auto def(std::string_view key, M T::*m, uint32_t flags = 0) {
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return FieldDesc<T, M, Cd>{key, m, flags | kDefault};
}

template <class T>
concept Described = requires {
  describe(tag<T>);
};

template <class D>
struct is_enum_desc : std::false_type {};
template <class E, size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};

template <class D>
struct is_record_desc : std::false_type {};
template <class T, class... F>
struct is_record_desc<RecordDesc<T, F...>> : std::true_type {};

template <class T>
concept DescribedEnum = Described<T> && is_enum_desc<decltype(describe(tag<T>))>::value;
template <class T>
concept DescribedRecord = std::is_class_v<T> && Described<T> && is_record_desc<decltype(describe(tag<T>))>::value;

// ---------------------------------------------------------------------------------------------
// Enumerations and unions: building blocks for hand-written codecs.

// Unit variants: a string, or an object with one key whose value is null (buffered reads also
// take an empty object). Returns the index of the name.
size_t read_unit_variant(In in, std::span<const std::string_view> names);
// The same as config.toml spells them: a string, or a table with one key whose value is an empty
// table or array; with the TOML reader's messages.
size_t read_toml_unit_variant(In in, std::span<const std::string_view> names);
// A variant with data, tagged from outside: {"name": data}. Returns the index and the data;
// a bare string gives no data (the caller decides whether that variant may be bare).
std::pair<size_t, std::optional<In>> read_external_variant(In in, std::span<const std::string_view> names);
// Text reads refuse a second member of an external variant only after its data was read:
// call this once the data is read.
void check_single_member(In in);
[[noreturn]] void fail_unknown_variant(In at, std::string_view name, std::span<const std::string_view> names);

// A union tagged inside its own object: the tag may stand anywhere and be a name or, unless
// `names_only`, a variant index; an array gives the tag as its first element. The payload is
// read buffered.
struct InternalTag {
  size_t variant = 0;  // index into names; names.size() for an unknown tag taken by `Other`
  std::string tag;     // the tag text as given
  In payload;          // the object without its tag key, or the array without its first element
};
InternalTag read_internal_tag(In in, std::string_view tag_key, std::span<const std::string_view> names,
                              std::string_view type_name, bool has_other = false, bool names_only = false);

// ---------------------------------------------------------------------------------------------
// Records

// A description compiles into a table: one entry of small operations per field, walked by the
// non-template loops of record.cpp. The operations depend only on the member's type and codec, so
// fields of one type share them; each record instantiates little more than its table. Other
// shapes of description (unions, envelopes) build their own tables from the same field entries.

struct FieldOps {
  std::string_view key;
  uint32_t flags = 0;
  uint32_t offset = 0;                                 // of the member within the record
  void (*read)(const In& in, void* member) = nullptr;  // into a member at its default
  void (*write)(Writer& w, const void* member) = nullptr;
  void (*assign)(void* member, const void* from) = nullptr;        // copies the default in
  bool (*is_none)(const void* member) = nullptr;                   // optional members only
  bool (*is_empty)(const void* member) = nullptr;                  // members with empty() only
  bool (*equal)(const void* member, const void* other) = nullptr;  // comparable members only
  void (*clear)(void* member) = nullptr;  // vectors whose default is empty: emptied, keeping their room
};

struct RecordTable {
  std::string_view name;
  const FieldOps* fields = nullptr;
  uint32_t count = 0;
  bool deny_unknown = false;
  bool unique_keys = true;         // lets a lookup start after the field found last
  const void* defaults = nullptr;  // a value-initialised record
  // A bit for each field that must be present, while there are at most 64 fields; all bits set
  // has every field checked one by one.
  uint64_t required = ~uint64_t{0};
};

struct RecordReadOptions {
  std::string_view expecting;  // default "struct <Name>"
  bool allow_array = true;     // the array form of the fields
};

// The loops over a table; `out` has been reset to the defaults by the caller.
void read_record_fields(const In& in, void* out, const RecordTable& t, const RecordReadOptions& o);
// The fields of `out` back to their defaults, vectors that default to empty keeping their room.
void reset_fields_keeping_room(void* out, const RecordTable& t);
void write_record_fields(Writer& w, const void* v, const RecordTable& t);

namespace detail {

// Whether == compiles all the way down: containers declare == for any element type.
template <class M>
struct deep_equality_comparable : std::bool_constant<std::equality_comparable<M>> {};
template <class E, class A>
struct deep_equality_comparable<std::vector<E, A>> : deep_equality_comparable<E> {};
template <class E>
struct deep_equality_comparable<std::optional<E>> : deep_equality_comparable<E> {};
template <class K, class V, class C, class A>
struct deep_equality_comparable<std::map<K, V, C, A>> : deep_equality_comparable<V> {};

template <class T>
const T& defaults() {
  static const T d{};
  return d;
}

// Reads into a value just built as M{}, as a new element or a new optional value is: a codec with
// `read_fresh` then spares the reset to defaults that `read` begins with.
template <class C, class M>
void read_fresh(const In& in, M& out) {
  if constexpr (requires { C::read_fresh(in, out); }) C::read_fresh(in, out);
  else C::read(in, out);
}

template <class M>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};

template <class M, class C>
struct MemberOps {
  static void read(const In& in, void* m) { C::read(in, *static_cast<M*>(m)); }
  static void read_new(const In& in, void* m) { read_fresh<C>(in, *static_cast<M*>(m)); }
  static void write(Writer& w, const void* m) { C::write(w, *static_cast<const M*>(m)); }
  static void assign(void* m, const void* from) { *static_cast<M*>(m) = *static_cast<const M*>(from); }
  static bool is_none(const void* m) { return !static_cast<const M*>(m)->has_value(); }
  static bool is_empty(const void* m) { return static_cast<const M*>(m)->empty(); }
  static bool equal(const void* a, const void* b) { return *static_cast<const M*>(a) == *static_cast<const M*>(b); }
  static void clear(void* m) { static_cast<M*>(m)->clear(); }

  static constexpr FieldOps ops(std::string_view key, uint32_t flags, uint32_t offset) {
    FieldOps o;
    o.key = key;
    o.flags = flags;
    o.offset = offset;
    o.read = &read;
    o.write = &write;
    o.assign = &assign;
    if constexpr (requires(const M& m) { m.has_value(); }) o.is_none = &is_none;
    if constexpr (requires(const M& m) { m.empty(); }) o.is_empty = &is_empty;
    if constexpr (deep_equality_comparable<M>::value) o.equal = &equal;
    return o;
  }
};

template <class T, class M, class C, class N>
FieldOps field_ops(const FieldDesc<T, M, C, N>& f, const T& d) {
  auto offset = reinterpret_cast<const char*>(&(d.*(f.member))) - reinterpret_cast<const char*>(&d);
  FieldOps o = MemberOps<M, C>::ops(f.key, f.flags, static_cast<uint32_t>(offset));
  // A member is read once, into a record just reset to its defaults: where its default is M{}, it
  // is read as a new value.
  if constexpr (requires(const In& in, M& m) { C::read_fresh(in, m); } && deep_equality_comparable<M>::value) {
    if (d.*(f.member) == M{}) o.read = &MemberOps<M, C>::read_new;
  }
  if constexpr (is_vector<M>::value) {
    if ((d.*(f.member)).empty()) o.clear = &MemberOps<M, C>::clear;
  }
  return o;
}

bool keys_unique(const FieldOps* fields, uint32_t count);
uint64_t required_fields(const FieldOps* fields, uint32_t count);

// Back to the value of T{}. A record that builds without throwing is destroyed and built anew:
// member by member assignment from a temporary costs a call for each optional string.
template <class T>
void reset_record(T& out) {
  if constexpr (std::is_nothrow_default_constructible_v<T> && std::is_nothrow_destructible_v<T>) {
    std::destroy_at(&out);
    ::new (static_cast<void*>(&out)) T{};
  } else {
    out = T{};
  }
}

}  // namespace detail

// A record's description, one object for every table built from it.
template <class T>
inline constexpr auto record_description = describe(tag<T>);

template <DescribedRecord T>
const RecordTable& record_table() {
  static constexpr const auto& d = record_description<T>;
  static const auto fields = std::apply(
      [](const auto&... f) {
        return std::array<FieldOps, sizeof...(f)>{detail::field_ops(f, detail::defaults<T>())...};
      },
      d.fields);
  static const RecordTable t{.name = d.name,
                             .fields = fields.data(),
                             .count = static_cast<uint32_t>(fields.size()),
                             .deny_unknown = d.deny_unknown,
                             .unique_keys = detail::keys_unique(fields.data(), static_cast<uint32_t>(fields.size())),
                             .defaults = &detail::defaults<T>(),
                             .required = detail::required_fields(fields.data(), static_cast<uint32_t>(fields.size()))};
  return t;
}

template <DescribedRecord T>
void write_record_fields(Writer& w, const T& v) {
  write_record_fields(w, &v, record_table<T>());
}

template <DescribedRecord T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_record_fields(w, &v, record_table<T>());
  w.end_object();
}

// Reads the members of an object (or the elements of an array) into `out`.
template <DescribedRecord T>
void read_record(const In& in, T& out, const RecordReadOptions& o = {}) {
  detail::reset_record(out);
  read_record_fields(in, &out, record_table<T>(), o);
}

// ---------------------------------------------------------------------------------------------
// Built-in codecs

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void read(const In& in, bool& out) { out = in.get_bool(); }
};

template <class I>
constexpr std::string_view int_width() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
  static void read(const In& in, I& out) { out = in.get_int<I>(int_width<I>()); }
};

// An unsigned size: the same as u64 on the wire, named "usize" in errors.
struct UsizeCodec {
  static void write(Writer& w, uint64_t v) { w.u64(v); }
  static void read(const In& in, uint64_t& out) { out = in.get_int<uint64_t>("usize"); }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.f64(v); }
  static void read(const In& in, double& out) { out = in.get_f64("f64"); }
};
template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.f64(v); }
  static void read(const In& in, float& out) { out = static_cast<float>(in.get_f64("f32")); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void read(const In& in, std::string& out) { out = in.get_str(); }
};

template <>
struct Codec<std::filesystem::path> {
  static void write(Writer& w, const std::filesystem::path& v) { w.path(v); }
  static void read(const In& in, std::filesystem::path& out) { out = std::string(in.get_str("path string")); }
};

template <>
struct Codec<json::Value> {
  static void write(Writer& w, const json::Value& v) { w.value(v); }
  static void read(const In& in, json::Value& out) { out = in.to_value(); }
};

template <class C>
struct OptionalCodec {
  template <class M>
  static void write(Writer& w, const std::optional<M>& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
  template <class M>
  static void read(const In& in, std::optional<M>& out) {
    if (in.is_null()) {
      out.reset();
      return;
    }
    // A string is built from its text at once rather than built empty and assigned.
    if constexpr (std::is_same_v<C, Codec<std::string>> && std::is_same_v<M, std::string>) {
      out.emplace(in.get_str());
      return;
    }
    // In place: a failed read fails the whole record, so nothing sees a value half read.
    detail::read_fresh<C>(in, out.emplace());
  }
};

template <class M>
struct Codec<std::optional<M>> : OptionalCodec<Codec<M>> {};

template <class M>
struct Codec<std::vector<M>> {
  static void write(Writer& w, const std::vector<M>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<M>::write(w, e);
    w.end_array();
  }
  static void read(const In& in, std::vector<M>& out) {
    if (in.kind() != json::Kind::Array) in.fail_type("a sequence");
    out.clear();
    out.reserve(in.size());
    std::vector<std::string>* path = in.ctx().path;
    if (in.elements_are_doc_nodes()) {
      // Node by node, as the elements' iteration would go, without a callback for each.
      const json::Doc& doc = *in.ctx().doc;
      uint32_t at = in.index() + 1;
      for (uint32_t e = 0, count = in.node().count; e < count; ++e) {
        if (path) path->push_back(std::to_string(out.size()));
        out.emplace_back();
        detail::read_fresh<Codec<M>>(In(in.ctx(), at, in.mode()), out.back());
        if (path) path->pop_back();
        at = doc.node(at).next;
      }
      in.check_complete();
      return;
    }
    in.for_each_element([&](const In& e) {
      // Key paths name a list element by its index.
      if (path) path->push_back(std::to_string(out.size()));
      out.emplace_back();
      detail::read_fresh<Codec<M>>(e, out.back());
      if (path) path->pop_back();
    });
  }
};

template <class M, class Cmp>
struct Codec<std::map<std::string, M, Cmp>> {
  static void write(Writer& w, const std::map<std::string, M, Cmp>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<M>::write(w, e);
    }
    w.end_object();
  }
  static void read(const In& in, std::map<std::string, M, Cmp>& out) {
    if (in.kind() != json::Kind::Object) in.fail_type("a map");
    out.clear();
    in.for_each_member([&](const In::Member& m) {
      std::vector<std::string>* path = in.ctx().path;
      if (path) path->emplace_back(m.name);
      M v{};
      Codec<M>::read(m.value, v);
      out.insert_or_assign(std::string(m.name), std::move(v));
      if (path) path->pop_back();
    });
  }
};

// An ordered set: an array in the set's order; repeated elements read as one.
template <class M, class Cmp>
struct Codec<std::set<M, Cmp>> {
  static void write(Writer& w, const std::set<M, Cmp>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<M>::write(w, e);
    w.end_array();
  }
  static void read(const In& in, std::set<M, Cmp>& out) {
    if (in.kind() != json::Kind::Array) in.fail_type("a sequence");
    out.clear();
    std::vector<std::string>* path = in.ctx().path;
    size_t index = 0;
    in.for_each_element([&](const In& e) {
      if (path) path->push_back(std::to_string(index));
      ++index;
      M v{};
      Codec<M>::read(e, v);
      out.insert(std::move(v));
      if (path) path->pop_back();
    });
  }
};

template <DescribedRecord T>
struct Codec<T> {
  static void write(Writer& w, const T& v) { write_record(w, v); }
  static void read(const In& in, T& out) { read_record(in, out); }
  static void read_fresh(const In& in, T& out) { read_record_fields(in, &out, record_table<T>(), {}); }
};

// The names of E's description read with the forms of `F`, whatever the description's own form.
template <class E, EnumForm F>
struct EnumCodec {
  static void write(Writer& w, E v) { w.string(describe(tag<E>).names[static_cast<size_t>(v)]); }
  static void read(const In& in, E& out) {
    static constexpr auto d = describe(tag<E>);
    std::span<const std::string_view> names(d.names);
    size_t i = F == EnumForm::Toml ? read_toml_unit_variant(in, names) : read_unit_variant(in, names);
    if constexpr (std::is_enum_v<E>) out = static_cast<E>(i);
    else out = E(static_cast<typename E::Value>(i));
  }
};

template <DescribedEnum E>
struct Codec<E> : EnumCodec<E, describe(tag<E>).form> {};

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Compact JSON text; throws WriteFailure when a value cannot be written (a path not in UTF-8).
template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> try_to_json(const T& v) {
  try {
    return to_json(v);
  } catch (const WriteFailure& f) {
    return std::unexpected(WriteError{f.message});
  }
}
template <class T>
std::string to_json_pretty(const T& v) {
  std::string out;
  Writer w(out, /*pretty=*/true);
  Codec<T>::write(w, v);
  return out;
}

namespace detail {
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_doc(const json::Doc& doc, Mode mode, const ReadOptions* opts,
                                                   bool check_trailing) {
  std::vector<std::string> path;
  ReadCtx ctx{&doc, opts, (opts && (opts->track_path || opts->on_unknown)) ? &path : nullptr};
  // The record is read where it is returned from: one result object on every path, so that
  // it is never moved.
  std::expected<T, ReadError> result;
  try {
    detail::read_fresh<Codec<T>>(In(ctx, 0, mode), *result);
    if (check_trailing && doc.trailing()) {
      auto [l, c] = doc.line_column(doc.trailing()->index);
      ReadError e;
      e.message = doc.trailing()->message;
      e.has_position = true;
      e.line = l;
      e.column = c;
      result = std::unexpected(std::move(e));
    }
  } catch (ReadFailure& f) {
    result = std::unexpected(std::move(f.error));
  }
  return result;
}
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_tree(const json::Value& v, const ReadOptions* opts) {
  std::vector<std::string> path;
  ReadCtx ctx{nullptr, opts, (opts && (opts->track_path || opts->on_unknown)) ? &path : nullptr};
  std::expected<T, ReadError> result;
  try {
    detail::read_fresh<Codec<T>>(In(ctx, v, Mode::Value), *result);
  } catch (ReadFailure& f) {
    result = std::unexpected(std::move(f.error));
  }
  return result;
}
}  // namespace detail

// Reads one value from JSON text (whitespace around it allowed, nothing else).
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_json(std::string_view text, const ReadOptions* opts = nullptr) {
  json::Doc doc = json::Doc::parse(text);
  return detail::read_doc<T>(doc, Mode::Text, opts, /*check_trailing=*/true);
}
// Reads one value from an already parsed value.
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_value(const json::Value& v, const ReadOptions* opts = nullptr) {
  return detail::read_tree<T>(v, opts);
}
// Reads from a built document (for example from TOML) with the rules of `mode`.
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_doc(const json::Doc& doc, Mode mode, const ReadOptions* opts = nullptr) {
  return detail::read_doc<T>(doc, mode, opts, false);
}
// The same into `out`, a record that a reader of many documents keeps from one to the next: its
// vector fields that default to empty keep their room, so that a stream's records are read
// without allocating for them. What the description does not name is left as it was; a failed
// read leaves `out` holding part of what was read.
template <DescribedRecord T>
[[nodiscard]] std::optional<ReadError> from_doc_into(const json::Doc& doc, Mode mode, T& out,
                                                     const ReadOptions* opts = nullptr) {
  std::vector<std::string> path;
  ReadCtx ctx{&doc, opts, (opts && (opts->track_path || opts->on_unknown)) ? &path : nullptr};
  try {
    const RecordTable& t = record_table<T>();
    reset_fields_keeping_room(&out, t);
    read_record_fields(In(ctx, 0, mode), &out, t, {});
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
  return std::nullopt;
}

namespace json {
// Writes a typed value and reads the text back as a free value.
template <class T>
Value to_value(const T& v) {
  return *parse(dovek_formats::to_json(v));
}
}  // namespace json

// ---------------------------------------------------------------------------------------------
// In: templates

template <class I>
I In::get_int(std::string_view width) const {
  switch (kind()) {
    case json::Kind::U64: {
      uint64_t u = u64_value();
      if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
      fail_invalid_value(width);
    }
    case json::Kind::I64:
      if constexpr (std::is_signed_v<I>) {
        int64_t i = i64_value();
        if (i >= static_cast<int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(i);
      }
      fail_invalid_value(width);
    default:
      fail_type(width);
  }
}

template <class F>
void In::for_each_member(F&& f) const {
  visit_members(callback<Member>(f));
}

template <class F>
void In::for_each_element(F&& f) const {
  visit_elements(callback<In>(f));
}

}  // namespace dovek_formats
