/*
 * Walks two values in step and leaves to == whatever can hold no double, so that the sign of a
 * zero counts at any depth.
 */
#include "formats/json_identical.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace dovek_formats::json {

bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::F64:
      // 0.0 == -0.0 holds for doubles, but their sign bits differ.
      return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
    case Type::Array:
      return std::ranges::equal(a.as_array(), b.as_array(), identical);
    case Type::Object:
      return std::ranges::equal(a.as_object(), b.as_object(), [](const auto& x, const auto& y) {
        return x.first == y.first && identical(x.second, y.second);
      });
    default:
      return a == b;
  }
}

}  // namespace dovek_formats::json
