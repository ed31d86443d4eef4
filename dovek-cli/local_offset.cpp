#include "dovek-cli/local_offset.h"

#include <atomic>

namespace velmora::local_offset {

namespace {
// Written once before any other thread exists; an atomic all the same so readers need no lock.
constexpr int64_t kUnset = INT64_MIN;
constexpr int64_t kUnknown = INT64_MIN + 1;
std::atomic<int64_t> cell{kUnset};
}  // namespace

std::optional<int32_t> offset_at(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  long off = local.tm_gmtoff;
  if (off < -kMaxOffsetSeconds || off > kMaxOffsetSeconds) return std::nullopt;
  return static_cast<int32_t>(off);
}

void store_current() {
  auto off = offset_at(std::time(nullptr));
  int64_t expected = kUnset;
  cell.compare_exchange_strong(expected, off ? *off : kUnknown);
}

std::optional<int32_t> get() {
  int64_t v = cell.load(std::memory_order_acquire);
  if (v == kUnset || v == kUnknown) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace velmora::local_offset
