#pragma once

// The entries of message tables (formats/protobuf.h). Include only in the .cpp that defines a
// message; a header declares the message with DOVEK_DECLARE_MESSAGE alone.
//
// The member's C++ type gives the label:
//   V                          singular, implicit presence (left out when equal to V{})
//   std::optional<V>           optional, or a singular message (messages are always optional)
//   std::vector<V>             repeated (numbers packed when written)
//   std::map<K, V>             map<K, V>
//   std::variant<std::monostate, A, B, ...>   a oneof: one entry per member, `oneof<&T::m, I>`
//                                             with I the member's index in the variant (1, 2, ...)
// and the protobuf type, unless given: bool, int32_t, int64_t, uint32_t, uint64_t, float, double,
// std::string (string), an enum (carried as int32) or a message. `Kind::SInt32`, `Kind::Fixed64`,
// `Kind::Bytes` and the like name the others:
//   field<&T::id, Kind::Bytes>(3, "id")
//   map_field<&T::counts, Kind::String, Kind::UInt32>(4, "counts")
//
// Entries are listed in encoding order: ascending field number, the members of a oneof together
// at the place of the lowest member number.

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "formats/protobuf.h"

namespace dovek_formats::protobuf {

enum class Kind : uint8_t {
  Auto,
  Int32,
  Int64,
  UInt32,
  UInt64,
  SInt32,
  SInt64,
  Bool,
  Enum,
  Fixed32,
  Fixed64,
  SFixed32,
  SFixed64,
  Float,
  Double,
  String,
  Bytes,
  Message,
};

namespace detail {

template <class>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using owner = C;
  using type = M;
};

template <class V>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<V, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<V, int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<V, int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<V, uint32_t>) return Kind::UInt32;
  else if constexpr (std::is_same_v<V, uint64_t>) return Kind::UInt64;
  else if constexpr (std::is_same_v<V, float>) return Kind::Float;
  else if constexpr (std::is_same_v<V, double>) return Kind::Double;
  else if constexpr (std::is_same_v<V, std::string>) return Kind::String;
  else if constexpr (std::is_enum_v<V>) return Kind::Enum;
  else return Kind::Message;
}

template <Kind K, class V>
constexpr Kind resolve() {
  return K == Kind::Auto ? kind_of<V>() : K;
}

template <Kind K>
constexpr WireType wire_of() {
  switch (K) {
    case Kind::Fixed64:
    case Kind::SFixed64:
    case Kind::Double:
      return WireType::SixtyFourBit;
    case Kind::Fixed32:
    case Kind::SFixed32:
    case Kind::Float:
      return WireType::ThirtyTwoBit;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
      return WireType::LengthDelimited;
    default:
      return WireType::Varint;
  }
}

template <Kind K>
constexpr bool packable() {
  return wire_of<K>() != WireType::LengthDelimited;
}

// A number's value after its wire type was checked (or inside a packed run).
template <Kind K, class V>
void read_number(Reader& r, V& v) {
  if constexpr (K == Kind::Bool) {
    v = r.varint() != 0;
  } else if constexpr (K == Kind::Int32 || K == Kind::UInt32 || K == Kind::Enum) {
    // The low 32 bits, whichever way the value was written.
    v = static_cast<V>(static_cast<int32_t>(static_cast<uint32_t>(r.varint())));
  } else if constexpr (K == Kind::Int64 || K == Kind::UInt64) {
    v = static_cast<V>(r.varint());
  } else if constexpr (K == Kind::SInt32) {
    uint32_t n = static_cast<uint32_t>(r.varint());
    v = static_cast<V>(static_cast<int32_t>(n >> 1) ^ -static_cast<int32_t>(n & 1));
  } else if constexpr (K == Kind::SInt64) {
    uint64_t n = r.varint();
    v = static_cast<V>(static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1));
  } else if constexpr (K == Kind::Fixed32 || K == Kind::SFixed32) {
    v = static_cast<V>(r.fixed32());
  } else if constexpr (K == Kind::Fixed64 || K == Kind::SFixed64) {
    v = static_cast<V>(r.fixed64());
  } else if constexpr (K == Kind::Float) {
    static_assert(sizeof(V) == 4, "a float field is a float");
    uint32_t bits = r.fixed32();
    std::memcpy(&v, &bits, 4);
  } else if constexpr (K == Kind::Double) {
    static_assert(sizeof(V) == 8, "a double field is a double");
    uint64_t bits = r.fixed64();
    std::memcpy(&v, &bits, 8);
  } else {
    static_assert(K == Kind::Bool, "not a number kind");
  }
}

template <Kind K, class V>
void write_number(Writer& w, const V& v) {
  if constexpr (K == Kind::Bool) {
    w.varint(v ? 1 : 0);
  } else if constexpr (K == Kind::Int32 || K == Kind::Enum) {
    // Negative values sign-extended to ten bytes, as peers expect.
    w.varint(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))));
  } else if constexpr (K == Kind::UInt32) {
    w.varint(static_cast<uint32_t>(v));
  } else if constexpr (K == Kind::Int64 || K == Kind::UInt64) {
    w.varint(static_cast<uint64_t>(v));
  } else if constexpr (K == Kind::SInt32) {
    int32_t n = static_cast<int32_t>(v);
    w.varint((static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31));
  } else if constexpr (K == Kind::SInt64) {
    int64_t n = static_cast<int64_t>(v);
    w.varint((static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
  } else if constexpr (K == Kind::Fixed32 || K == Kind::SFixed32) {
    w.fixed32(static_cast<uint32_t>(v));
  } else if constexpr (K == Kind::Fixed64 || K == Kind::SFixed64) {
    w.fixed64(static_cast<uint64_t>(v));
  } else if constexpr (K == Kind::Float) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    w.fixed32(bits);
  } else if constexpr (K == Kind::Double) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    w.fixed64(bits);
  }
}

// One occurrence of a value: checks the wire type, then reads it into `v` (a message merges).
template <Kind K, class V>
void read_value(Reader& r, WireType type, V& v) {
  if constexpr (K == Kind::Message) {
    merge_nested(&v, Message<V>::table(), r, type);
  } else if constexpr (K == Kind::String || K == Kind::Bytes) {
    read_bytes(r, type, v, K == Kind::String);
  } else {
    Reader::expect(type, wire_of<K>());
    read_number<K>(r, v);
  }
}

// A value with its key.
template <Kind K, class V>
void write_value(Writer& w, uint32_t number, const V& v) {
  if constexpr (K == Kind::Message) {
    encode_nested(number, &v, Message<V>::table(), w);
  } else if constexpr (K == Kind::String || K == Kind::Bytes) {
    w.key(number, WireType::LengthDelimited);
    w.bytes(v);
  } else {
    w.key(number, wire_of<K>());
    write_number<K>(w, v);
  }
}

template <auto M, Kind K>
struct Plain {
  using Owner = typename member_of<decltype(M)>::owner;
  using V = typename member_of<decltype(M)>::type;
  static void merge(void* msg, Reader& r, WireType type) { read_value<K>(r, type, static_cast<Owner*>(msg)->*M); }
  static void encode(const void* msg, uint32_t N, Writer& w) {
    const V& v = static_cast<const Owner*>(msg)->*M;
    if (!(v == V{})) write_value<K>(w, N, v);
  }
};

template <auto M, Kind K>
struct Optional {
  using Owner = typename member_of<decltype(M)>::owner;
  using V = typename member_of<decltype(M)>::type::value_type;
  static void merge(void* msg, Reader& r, WireType type) {
    auto& o = static_cast<Owner*>(msg)->*M;
    if (!o) o.emplace();
    read_value<K>(r, type, *o);
  }
  static void encode(const void* msg, uint32_t N, Writer& w) {
    const auto& o = static_cast<const Owner*>(msg)->*M;
    if (o) write_value<K>(w, N, *o);
  }
};

template <auto M, Kind K>
struct Repeated {
  using Owner = typename member_of<decltype(M)>::owner;
  using V = typename member_of<decltype(M)>::type::value_type;
  static void merge(void* msg, Reader& r, WireType type) {
    auto& list = static_cast<Owner*>(msg)->*M;
    if constexpr (packable<K>()) {
      if (type == WireType::LengthDelimited) {
        r.delimited([&] {
          V v{};
          read_number<K>(r, v);
          list.push_back(v);
        });
        return;
      }
    }
    // An element is kept only once it decoded.
    V v{};
    read_value<K>(r, type, v);
    list.push_back(std::move(v));
  }
  static void encode(const void* msg, uint32_t N, Writer& w) {
    const auto& list = static_cast<const Owner*>(msg)->*M;
    if (list.empty()) return;
    if constexpr (packable<K>()) {
      w.key(N, WireType::LengthDelimited);
      size_t mark = w.begin_nested();
      for (const V& v : list) write_number<K>(w, v);
      w.end_nested(mark);
    } else {
      for (const V& v : list) write_value<K>(w, N, v);
    }
  }
};

template <auto M, Kind KK, Kind VK>
struct MapField {
  using Owner = typename member_of<decltype(M)>::owner;
  using Map = typename member_of<decltype(M)>::type;
  using Key = typename Map::key_type;
  using V = typename Map::mapped_type;
  static void merge(void* msg, Reader& r, WireType type) {
    Reader::expect(type, WireType::LengthDelimited);
    Key k{};
    V v{};
    r.nested([&] {
      auto [n, t] = r.key();
      if (n == 1) read_value<KK>(r, t, k);
      else if (n == 2) read_value<VK>(r, t, v);
      else r.skip(n, t);
    });
    (static_cast<Owner*>(msg)->*M).insert_or_assign(std::move(k), std::move(v));
  }
  static void encode(const void* msg, uint32_t N, Writer& w) {
    for (const auto& [k, v] : static_cast<const Owner*>(msg)->*M) {
      w.key(N, WireType::LengthDelimited);
      size_t mark = w.begin_nested();
      if (!(k == Key{})) write_value<KK>(w, 1, k);
      if constexpr (VK == Kind::Message) {
        // A value equal to its default encodes to nothing and is left out.
        size_t before = w.position();
        write_value<VK>(w, 2, v);
        if (w.position() == before + 2) w.truncate(before);
      } else {
        if (!(v == V{})) write_value<VK>(w, 2, v);
      }
      w.end_nested(mark);
    }
  }
};

template <auto M, size_t I, Kind K>
struct OneofMember {
  using Owner = typename member_of<decltype(M)>::owner;
  using Var = typename member_of<decltype(M)>::type;
  using V = std::variant_alternative_t<I, Var>;
  static void merge(void* msg, Reader& r, WireType type) {
    Var& var = static_cast<Owner*>(msg)->*M;
    if (var.index() == I) {
      read_value<K>(r, type, std::get<I>(var));
      return;
    }
    V v{};
    read_value<K>(r, type, v);
    var.template emplace<I>(std::move(v));
  }
  static void encode(const void* msg, uint32_t N, Writer& w) {
    const Var& var = static_cast<const Owner*>(msg)->*M;
    if (var.index() == I) write_value<K>(w, N, std::get<I>(var));
  }
};

template <class>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class>
struct is_vector : std::false_type {};
template <class V, class A>
struct is_vector<std::vector<V, A>> : std::true_type {};

}  // namespace detail

// A singular, optional or repeated field.
template <auto M, Kind K = Kind::Auto>
constexpr FieldEntry field(uint32_t number, std::string_view name) {
  using T = typename detail::member_of<decltype(M)>::type;
  if constexpr (detail::is_optional<T>::value) {
    using F = detail::Optional<M, detail::resolve<K, typename T::value_type>()>;
    return {number, name, &F::merge, &F::encode};
  } else if constexpr (detail::is_vector<T>::value) {
    using F = detail::Repeated<M, detail::resolve<K, typename T::value_type>()>;
    return {number, name, &F::merge, &F::encode};
  } else {
    static_assert(detail::resolve<K, T>() != Kind::Message, "a message field is a std::optional");
    using F = detail::Plain<M, detail::resolve<K, T>()>;
    return {number, name, &F::merge, &F::encode};
  }
}

// Member I (counting from 1; 0 is std::monostate, unset) of a oneof; `name` is the oneof's.
template <auto M, size_t I, Kind K = Kind::Auto>
constexpr FieldEntry oneof(uint32_t number, std::string_view name) {
  using Var = typename detail::member_of<decltype(M)>::type;
  static_assert(I > 0 && I < std::variant_size_v<Var>, "member 0 of a oneof is std::monostate");
  using F = detail::OneofMember<M, I, detail::resolve<K, std::variant_alternative_t<I, Var>>()>;
  return {number, name, &F::merge, &F::encode};
}

template <auto M, Kind KK = Kind::Auto, Kind VK = Kind::Auto>
constexpr FieldEntry map_field(uint32_t number, std::string_view name) {
  using Map = typename detail::member_of<decltype(M)>::type;
  using F = detail::MapField<M, detail::resolve<KK, typename Map::key_type>(),
                             detail::resolve<VK, typename Map::mapped_type>()>;
  return {number, name, &F::merge, &F::encode};
}

}  // namespace dovek_formats::protobuf
