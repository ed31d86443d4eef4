#pragma once

// One length-prefixed request frame: a 4-byte big-endian length L (1 to the limit) and L bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velmora_program {

inline constexpr size_t kNativeBoundaryFrameLimit = 16384;

enum class FrameReadError { TooLarge, Empty, Io };

// Reads one frame from `fd`. None when the input ends before its first byte. The length is
// checked before anything is allocated.
[[nodiscard]] std::expected<std::optional<std::string>, FrameReadError> read_request_frame(int fd, size_t limit);

// The same framing for an answer.
std::string frame(std::string_view body);

}  // namespace velmora_program
