#pragma once

// Descriptions of the record shapes that are not a plain struct. Each compiles into a small table
// walked by the non-template loops of record_shapes.cpp, so the repeated-key, missing-field and
// error-position rules and their texts stay in the record layer.
//
//   tagged     a union tagged inside its own object: {"type":"text", <the variant's fields>}
//                tagged<Part>("Part", "type", &Part::value, {"text", "image"})
//              with a catch-all for unknown tags, the last alternative, which keeps the tag:
//                tagged<Part>("Part", "type", &Part::value, {"text"}, &Part::Other::type)
//              `.placing_payload_errors_after()` places errors of the payload after the whole object;
//              `.naming_tags_only()` refuses a variant index as the tag.
//   external   a union tagged from outside: {"running":{...}} or "unit"
//                external<State>("State", &State::value, {"running", "exited"})
//   untagged   a union told apart by its fields alone: each alternative is tried in order on the
//              whole value (read buffered) and the first that reads wins; written as that record
//                untagged<Item>("Item", &Item::value)
//   envelope   a record whose own keys stand beside a kind/data pair that holds its content
//                envelope<Line, ItemContent>("Line", "kind", "data", &Line::item, req("ts", &Line::ts))
//   checked    a value read by a codec, then checked: CheckedCodec<Codec, check>
//
// Each alternative is a described record, or a unit without fields (std::monostate or an empty
// struct): `tagged` reads no payload for it, `external` takes it as a unit variant, `untagged`
// as null. The .cpp that
// holds the description defines the declared codec with DOVEK_DEFINE_SHAPE_CODEC.

#include <optional>
#include <variant>

#include "formats/record.h"

namespace dovek_formats {

// ---------------------------------------------------------------------------------------------
// Unions

struct UnionTable {
  std::string_view name;  // the union's name in errors
  std::string_view tag_key;
  const std::string_view* names = nullptr;
  uint32_t count = 0;
  uint32_t offset = 0;                                  // of the std::variant within the record
  size_t (*index)(const void* variant) = nullptr;       // the active alternative
  void* (*emplace)(void* variant, size_t i) = nullptr;  // default-constructs alternative i
  const void* (*get)(const void* variant) = nullptr;    // the active alternative
  const RecordTable* const* alternatives = nullptr;     // null for a unit alternative
  // Tagged only. With a catch-all, alternative `count` takes unknown tags: set_other keeps the
  // tag in it, other_tag gives it back.
  void (*set_other)(void* alternative, std::string tag) = nullptr;
  const std::string* (*other_tag)(const void* alternative) = nullptr;
  bool payload_errors_after = false;
  bool untagged = false;
  bool names_only = false;
};

void read_tagged(In in, void* out, const UnionTable& t);
void write_tagged(Writer& w, const void* v, const UnionTable& t);
void read_external(In in, void* out, const UnionTable& t);
void write_external(Writer& w, const void* v, const UnionTable& t);
void read_untagged(In in, void* out, const UnionTable& t);
void write_untagged(Writer& w, const void* v, const UnionTable& t);

enum class UnionKind : uint8_t { Tagged, External, Untagged };

struct NoOther {};

template <class T, class V, size_t N, class O = NoOther>
struct UnionDesc {
  UnionKind kind;
  std::string_view name;
  std::string_view tag_key;
  V T::*member;
  std::array<std::string_view, N> names;
  std::string O::*other = nullptr;  // the catch-all's tag
  bool payload_errors_after = false;
  bool names_only = false;

  constexpr UnionDesc placing_payload_errors_after() const {
    UnionDesc d = *this;
    d.payload_errors_after = true;
    return d;
  }
  constexpr UnionDesc naming_tags_only() const {
    UnionDesc d = *this;
    d.names_only = true;
    return d;
  }
};

template <class T, class V, size_t N>
constexpr auto tagged(std::string_view name, std::string_view tag_key, V T::*member,
                      const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  UnionDesc<T, V, N> d{UnionKind::Tagged, name, tag_key, member, {}};
  for (size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class T, class V, size_t N, class O>
constexpr auto tagged(std::string_view name, std::string_view tag_key, V T::*member, const std::string_view (&names)[N],
                      std::string O::*other) {
  static_assert(std::variant_size_v<V> == N + 1, "one name per alternative but the catch-all");
  static_assert(std::is_same_v<std::variant_alternative_t<N, V>, O>, "the catch-all is the last alternative");
  UnionDesc<T, V, N, O> d{UnionKind::Tagged, name, tag_key, member, {}, other};
  for (size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class T, class V, size_t N>
constexpr auto external(std::string_view name, V T::*member, const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  UnionDesc<T, V, N> d{UnionKind::External, name, {}, member, {}};
  for (size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class T, class V>
constexpr auto untagged(std::string_view name, V T::*member) {
  return UnionDesc<T, V, std::variant_size_v<V>>{UnionKind::Untagged, name, {}, member, {}};
}

// ---------------------------------------------------------------------------------------------
// Envelopes

// The content of an envelope: `C` names its kinds and reads and writes its data.
//   static constexpr std::array<std::string_view, N> kinds;
//   static size_t kind(const M&);
//   static bool has_data(const M&);                                    // writing only
//   static void write_data(Writer&, const M&);                         // writing only
//   // `data` is null when the record has no data key; `at` places errors about the record.
//   static void read(size_t kind, const In* data, const In& at, M& out);
struct EnvelopeTable {
  RecordTable fields;  // the envelope's own keys
  std::string_view kind_key, data_key;
  const std::string_view* kinds = nullptr;
  uint32_t kind_count = 0;
  uint32_t offset = 0;  // of the content member
  void (*read_content)(size_t kind, const In* data, const In& at, void* member) = nullptr;
  size_t (*kind_of)(const void* member) = nullptr;
  bool (*has_data)(const void* member) = nullptr;
  void (*write_data)(Writer& w, const void* member) = nullptr;
};

void read_envelope(In in, void* out, const EnvelopeTable& t);
void write_envelope(Writer& w, const void* v, const EnvelopeTable& t);

template <class T, class M, class C, class... F>
struct EnvelopeDesc {
  using content = C;
  std::string_view name;
  std::string_view kind_key, data_key;
  M T::*member;
  std::tuple<F...> fields;
};

template <class T, class C, class M, class... F>
constexpr auto envelope(std::string_view name, std::string_view kind_key, std::string_view data_key, M T::*member,
                        F... fields) {
  static_assert(sizeof...(F) <= 64, "an envelope keeps at most 64 keys of its own");
  return EnvelopeDesc<T, M, C, F...>{name, kind_key, data_key, member, std::tuple<F...>{fields...}};
}

// ---------------------------------------------------------------------------------------------
// Checked values

namespace detail {
template <class F>
struct checked_arg;
template <class R, class A>
struct checked_arg<R (*)(A)> {
  using type = std::remove_cvref_t<A>;
};
}  // namespace detail

// Reads the argument of `check` with `C`; `check` gives the value, or the text of its fault, which
// is reported after the value read. Writes with `C`, through `unchecked` (the value back as the
// argument of `check`) when given.
template <class C, auto check, auto unchecked = nullptr>
struct CheckedCodec {
  using Arg = typename detail::checked_arg<decltype(check)>::type;
  template <class M>
  static void write(Writer& w, const M& v) {
    if constexpr (std::is_null_pointer_v<decltype(unchecked)>) C::write(w, v);
    else C::write(w, unchecked(v));
  }
  template <class M>
  static void read(In in, M& out) {
    Arg v{};
    C::read(in, v);
    auto checked = check(std::move(v));
    if (!checked) in.fail(std::string(std::move(checked.error())));
    out = std::move(*checked);
  }
};

// ---------------------------------------------------------------------------------------------
// Tables

template <class D>
struct is_union_desc : std::false_type {};
template <class T, class V, size_t N, class O>
struct is_union_desc<UnionDesc<T, V, N, O>> : std::true_type {};
template <class D>
struct is_envelope_desc : std::false_type {};
template <class T, class M, class C, class... F>
struct is_envelope_desc<EnvelopeDesc<T, M, C, F...>> : std::true_type {};

namespace detail {

template <class T, class M>
uint32_t offset_of(M T::*m) {
  const T& d = defaults<T>();
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&(d.*m)) - reinterpret_cast<const char*>(&d));
}

template <class A>
const RecordTable* alternative_table() {
  if constexpr (std::is_same_v<A, std::monostate> || std::is_empty_v<A>) return nullptr;
  else return &record_table<A>();
}

template <class V>
struct VariantOps {
  static constexpr size_t N = std::variant_size_v<V>;
  static size_t index(const void* v) { return static_cast<const V*>(v)->index(); }
  template <size_t... I>
  static void* emplace_at(void* v, size_t i, std::index_sequence<I...>) {
    void* r = nullptr;
    (void)((i == I ? (r = &static_cast<V*>(v)->template emplace<I>(), true) : false) || ...);
    return r;
  }
  static void* emplace(void* v, size_t i) { return emplace_at(v, i, std::make_index_sequence<N>()); }
  static const void* get(const void* v) {
    return std::visit([](const auto& a) -> const void* { return &a; }, *static_cast<const V*>(v));
  }
  // The first `Named` alternatives; a catch-all after them has no table.
  template <size_t Named, size_t... I>
  static const RecordTable* const* tables(std::index_sequence<I...>) {
    static const RecordTable* const t[] = {table_at<I, Named>()...};
    return t;
  }
  template <size_t I, size_t Named>
  static const RecordTable* table_at() {
    if constexpr (I < Named) return alternative_table<std::variant_alternative_t<I, V>>();
    else return nullptr;
  }
};

template <class T, class M, class C, class... F>
RecordTable envelope_fields(const EnvelopeDesc<T, M, C, F...>& d, const FieldOps* fields) {
  return RecordTable{.name = d.name,
                     .fields = fields,
                     .count = static_cast<uint32_t>(sizeof...(F)),
                     .deny_unknown = false,
                     .unique_keys = keys_unique(fields, static_cast<uint32_t>(sizeof...(F))),
                     .defaults = &defaults<T>(),
                     .required = required_fields(fields, static_cast<uint32_t>(sizeof...(F)))};
}

template <class M, class C>
struct ContentOps {
  static void read(size_t kind, const In* data, const In& at, void* m) { C::read(kind, data, at, *static_cast<M*>(m)); }
  static size_t kind(const void* m) { return C::kind(*static_cast<const M*>(m)); }
  static bool has_data(const void* m) { return C::has_data(*static_cast<const M*>(m)); }
  static void write_data(Writer& w, const void* m) { C::write_data(w, *static_cast<const M*>(m)); }
};

}  // namespace detail

// The functions below are not constrained by concepts: the description of a shape lives in a
// .cpp after headers that may already have asked whether the type is described.
template <class T>
const UnionTable& union_table() {
  static constexpr auto d = describe(tag<T>);
  using V = std::remove_cvref_t<decltype(detail::defaults<T>().*(d.member))>;
  using Ops = detail::VariantOps<V>;
  static const UnionTable t = [] {
    UnionTable u{.name = d.name,
                 .tag_key = d.tag_key,
                 .names = d.names.data(),
                 .count = static_cast<uint32_t>(d.names.size()),
                 .offset = detail::offset_of(d.member),
                 .index = &Ops::index,
                 .emplace = &Ops::emplace,
                 .get = &Ops::get,
                 .alternatives = Ops::template tables<d.names.size()>(std::make_index_sequence<Ops::N>())};
    if constexpr (d.other != nullptr) {
      using O = std::variant_alternative_t<d.names.size(), V>;
      u.set_other = [](void* alt, std::string tag) { static_cast<O*>(alt)->*(d.other) = std::move(tag); };
      u.other_tag = [](const void* alt) { return &(static_cast<const O*>(alt)->*(d.other)); };
    }
    u.payload_errors_after = d.payload_errors_after;
    u.names_only = d.names_only;
    u.untagged = d.kind == UnionKind::Untagged;
    return u;
  }();
  return t;
}

template <class T>
const EnvelopeTable& envelope_table() {
  static constexpr auto d = describe(tag<T>);
  using M = std::remove_cvref_t<decltype(detail::defaults<T>().*(d.member))>;
  using C = typename std::remove_cvref_t<decltype(d)>::content;
  using Ops = detail::ContentOps<M, C>;
  static const auto fields = std::apply(
      [](const auto&... f) {
        return std::array<FieldOps, sizeof...(f)>{detail::field_ops(f, detail::defaults<T>())...};
      },
      d.fields);
  static const EnvelopeTable t = [] {
    EnvelopeTable e;
    e.fields = detail::envelope_fields(d, fields.data());
    e.kind_key = d.kind_key;
    e.data_key = d.data_key;
    e.kinds = C::kinds.data();
    e.kind_count = static_cast<uint32_t>(C::kinds.size());
    e.offset = detail::offset_of(d.member);
    e.read_content = &Ops::read;
    e.kind_of = &Ops::kind;
    if constexpr (requires(const M& m, Writer& w) {
                    C::has_data(m);
                    C::write_data(w, m);
                  }) {
      e.has_data = &Ops::has_data;
      e.write_data = &Ops::write_data;
    }
    return e;
  }();
  return t;
}

template <class T>
void write_shape(Writer& w, const T& v) {
  using D = decltype(describe(tag<T>));
  if constexpr (is_envelope_desc<D>::value) {
    write_envelope(w, &v, envelope_table<T>());
  } else {
    static_assert(is_union_desc<D>::value, "a union or an envelope");
    const UnionTable& t = union_table<T>();
    if (t.untagged) write_untagged(w, &v, t);
    else if (t.tag_key.empty()) write_external(w, &v, t);
    else write_tagged(w, &v, t);
  }
}

template <class T>
void read_shape(In in, T& out) {
  using D = decltype(describe(tag<T>));
  out = T{};
  if constexpr (is_envelope_desc<D>::value) {
    read_envelope(in, &out, envelope_table<T>());
  } else {
    static_assert(is_union_desc<D>::value, "a union or an envelope");
    const UnionTable& t = union_table<T>();
    if (t.untagged) read_untagged(in, &out, t);
    else if (t.tag_key.empty()) read_external(in, &out, t);
    else read_tagged(in, &out, t);
  }
}

}  // namespace dovek_formats

// As DOVEK_DEFINE_RECORD_CODEC, for a type described by one of the shapes above.
#define DOVEK_DEFINE_SHAPE_CODEC(...)                                                               \
  void dovek_formats::Codec<__VA_ARGS__>::write(::dovek_formats::Writer& w, const __VA_ARGS__& v) { \
    ::dovek_formats::write_shape(w, v);                                                             \
  }                                                                                                 \
  void dovek_formats::Codec<__VA_ARGS__>::read(::dovek_formats::In in, __VA_ARGS__& out) {          \
    ::dovek_formats::read_shape(in, out);                                                           \
  }
