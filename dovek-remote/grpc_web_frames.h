#pragma once

// A gRPC-Web response body re-cut into whole frames: each one the 5-byte header (flag byte,
// big-endian length) and its body, however the body's chunks fall.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_remote::relay {

// Far above the largest relayed frame (an app-server message of at most 1 MiB and its
// envelope): a header announcing more is refused before anything is buffered for it.
inline constexpr uint32_t kMaxGrpcWebFrameBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kTruncatedFrame = "truncated gRPC-Web frame";
inline constexpr std::string_view kOversizedFrame = "oversized gRPC-Web frame";

class GrpcWebFrames {
 public:
  // Appends one data chunk of the body.
  void feed(std::string_view chunk);
  // The next whole frame, header included, when one is buffered; kOversizedFrame when the next
  // header declares more than the limit, after which the body is not to be read further.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string_view> next();
  // At the body's end: kTruncatedFrame when part of a frame is left.
  [[nodiscard]] std::expected<void, std::string_view> finish() const;

 private:
  std::optional<uint32_t> declared() const;

  std::string buffer_;
  size_t start_ = 0;  // what is before it has been handed out
};

}  // namespace dovek_remote::relay
