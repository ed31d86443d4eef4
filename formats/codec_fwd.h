#pragma once

// What a record's header needs: the struct and one codec declaration. The description and the
// codec's one instantiation live in the owning component's .cpp:
//
//   // image.h
//   struct Image { std::string path; std::optional<uint32_t> width; };
//   DOVEK_DECLARE_CODEC(Image);                        // at global scope, fully qualified name
//
//   // image.cpp
//   #include "formats/record.h"
//   namespace mine {
//   constexpr auto describe(dovek_formats::tag_t<Image>) { ... }
//   }
//   DOVEK_DEFINE_RECORD_CODEC(mine::Image);
//
// Callers use the non-template entry points of formats/record.h (to_json, from_json, ...),
// which call the declared codec and instantiate none of the record machinery.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovek_formats {

class Writer;
class In;

template <class T, class Enable = void>
struct Codec;

template <class T>
struct tag_t {};
template <class T>
inline constexpr tag_t<T> tag{};

// Enumerations without data, which may be described in headers:
//   constexpr auto describe(dovek_formats::tag_t<E>) { return dovek_formats::enumeration<E>("E", {"a", "b"}); }
// enumerators numbered 0..n-1. E is an enum, or a class around an enum `E::Value` that converts
// both ways. Both forms write the name; they read with their own forms and messages:
//   Json  a string, or an object with one key whose value is null;
//   Toml  a string, or a one-entry table {name = {}} (or = []), as config.toml spells it.
enum class EnumForm : uint8_t { Json, Toml };
template <class E, size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::string_view, N> names;
  EnumForm form = EnumForm::Json;
  constexpr EnumDesc toml_form() const {
    EnumDesc d = *this;
    d.form = EnumForm::Toml;
    return d;
  }
};
template <class E, size_t N>
constexpr auto enumeration(std::string_view name, const std::string_view (&names)[N]) {
  EnumDesc<E, N> d{name, {}};
  for (size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}
// The name of an enumerator of a described enumeration.
template <class E>
constexpr std::string_view enum_name(E v) {
  return describe(tag<E>).names[static_cast<size_t>(v)];
}

}  // namespace dovek_formats

#define DOVEK_DECLARE_CODEC(...)                                         \
  template <>                                                            \
  struct dovek_formats::Codec<__VA_ARGS__> {                             \
    static void write(::dovek_formats::Writer& w, const __VA_ARGS__& v); \
    static void read(::dovek_formats::In in, __VA_ARGS__& out);          \
  }

// In the .cpp that holds the record's `describe`, after it.
#define DOVEK_DEFINE_RECORD_CODEC(...)                                                              \
  void dovek_formats::Codec<__VA_ARGS__>::write(::dovek_formats::Writer& w, const __VA_ARGS__& v) { \
    ::dovek_formats::write_record(w, v);                                                            \
  }                                                                                                 \
  void dovek_formats::Codec<__VA_ARGS__>::read(::dovek_formats::In in, __VA_ARGS__& out) {          \
    ::dovek_formats::read_record(in, out);                                                          \
  }

// A record read mostly into values just built, as the elements and optional members of a
// stream's chunks are: its codec also reads into such a value without first resetting it to the
// defaults. Declared and defined in place of the two above.
#define DOVEK_DECLARE_FRESH_RECORD_CODEC(...)                                \
  template <>                                                                \
  struct dovek_formats::Codec<__VA_ARGS__> {                                 \
    static void write(::dovek_formats::Writer& w, const __VA_ARGS__& v);     \
    static void read(::dovek_formats::In in, __VA_ARGS__& out);              \
    static void read_fresh(const ::dovek_formats::In& in, __VA_ARGS__& out); \
  }
#define DOVEK_DEFINE_FRESH_RECORD_CODEC(...)                                                            \
  DOVEK_DEFINE_RECORD_CODEC(__VA_ARGS__)                                                                \
  void dovek_formats::Codec<__VA_ARGS__>::read_fresh(const ::dovek_formats::In& in, __VA_ARGS__& out) { \
    ::dovek_formats::read_record_fields(in, &out, ::dovek_formats::record_table<__VA_ARGS__>(), {});    \
  }
