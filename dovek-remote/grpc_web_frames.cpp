#include "dovek-remote/grpc_web_frames.h"

namespace dovek_remote::relay {

namespace {

constexpr size_t kHeader = 5;

}  // namespace

std::optional<uint32_t> GrpcWebFrames::declared() const {
  if (buffer_.size() - start_ < kHeader) return std::nullopt;
  uint32_t n = 0;
  for (size_t i = 1; i < kHeader; ++i) n = (n << 8) | static_cast<unsigned char>(buffer_[start_ + i]);
  return n;
}

void GrpcWebFrames::feed(std::string_view chunk) {
  // Handed-out frames go before the buffer grows, so it holds at most one frame and a chunk.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::expected<std::optional<std::string>, std::string_view> GrpcWebFrames::next() {
  auto n = declared();
  if (n && *n > kMaxGrpcWebFrameBytes) return std::unexpected(kOversizedFrame);
  if (!n || buffer_.size() - start_ < kHeader + *n) return std::nullopt;
  std::string frame = buffer_.substr(start_, kHeader + *n);
  start_ += frame.size();
  return frame;
}

std::expected<void, std::string_view> GrpcWebFrames::finish() const {
  if (buffer_.size() > start_) return std::unexpected(kTruncatedFrame);
  return {};
}

}  // namespace dovek_remote::relay
