#pragma once

// The local UTC offset, taken once at start while the main thread is the only thread; later
// readers (the scheduler, the tool registry) take it from here instead of asking the system.

#include <cstdint>
#include <ctime>
#include <optional>

namespace velmora::local_offset {

inline constexpr int32_t kMaxOffsetSeconds = 93599;  // 25:59:59

// The offset of `t` in local time; none when the conversion fails or the offset is out of range.
std::optional<int32_t> offset_at(std::time_t t);
// Stores the offset of the current moment; only the first call stores anything.
void store_current();
// The stored offset; none when unknown or not yet stored.
std::optional<int32_t> get();

}  // namespace velmora::local_offset
