#pragma once

// The data of a record kind with inline fields (`SessionItem::GoalSet` and the like): read from
// an object only, and named "struct variant SessionItem::<Variant>" in type errors. A payload type
// declares its variant name as `static constexpr std::string_view kVariant`; its header carries
// `DOVEK_DECLARE_CODEC(T);` and the .cpp with its description `DOVEK_DEFINE_INLINE_ITEM_CODEC(T);`.

#include <string>
#include <string_view>

#include "formats/record.h"

namespace dovek_session_store::format {

template <class T>
struct InlineItemCodec {
  static void write(dovek_formats::Writer& w, const T& v) { dovek_formats::write_record(w, v); }
  static void read(dovek_formats::In in, T& out) {
    static const std::string expecting = "struct variant SessionItem::" + std::string(T::kVariant);
    dovek_formats::read_record(in, out, dovek_formats::RecordReadOptions{expecting, false});
  }
};

}  // namespace dovek_session_store::format

#define DOVEK_DEFINE_INLINE_ITEM_CODEC(...)                                                         \
  void dovek_formats::Codec<__VA_ARGS__>::write(::dovek_formats::Writer& w, const __VA_ARGS__& v) { \
    ::dovek_session_store::format::InlineItemCodec<__VA_ARGS__>::write(w, v);                       \
  }                                                                                                 \
  void dovek_formats::Codec<__VA_ARGS__>::read(::dovek_formats::In in, __VA_ARGS__& out) {          \
    ::dovek_session_store::format::InlineItemCodec<__VA_ARGS__>::read(in, out);                     \
  }
