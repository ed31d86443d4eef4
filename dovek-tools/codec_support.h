#pragma once

// For the .cpp files of this component that describe records (after formats/record.h): the few
// codecs that tool arguments need beyond the built-in ones.

#include <optional>
#include <utility>

namespace dovek_tools::codec_support {

// An optional value that may be left out but never given as null: null goes to the inner codec,
// which refuses it with its own type error.
template <class C>
struct PresentOrAbsent {
  template <class W, class M>
  static void write(W& w, const std::optional<M>& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
  template <class I, class M>
  static void read(I in, std::optional<M>& out) {
    M v{};
    C::read(in, v);
    out = std::move(v);
  }
};

}  // namespace dovek_tools::codec_support

// Defines the declared codec of an enumeration whose values are written as their names; NAMES
// is an array of std::string_view.
#define DOVEK_TOOLS_DEFINE_ENUM_CODEC(T, NAMES)                                                             \
  void dovek_formats::Codec<T>::write(::dovek_formats::Writer& w, const T& v) {                             \
    w.string(NAMES[static_cast<size_t>(v)]);                                                                \
  }                                                                                                         \
  void dovek_formats::Codec<T>::read(::dovek_formats::In in, T& out) {                                      \
    out = static_cast<T>(::dovek_formats::read_unit_variant(in, std::span<const std::string_view>(NAMES))); \
  }
