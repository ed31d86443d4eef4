#include "dovek-remote/grpc_web_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace dovek_remote::relay {
namespace {

std::string frame(char flag, std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{flag, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

// Every frame the body yields when it arrives in chunks of `step` bytes, or the first error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string_view> cut(std::string_view body, size_t step) {
  GrpcWebFrames frames;
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size(); at += step) {
    frames.feed(body.substr(at, step));
    for (;;) {
      auto next = frames.next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      out.push_back(std::move(**next));
    }
  }
  if (auto end = frames.finish(); !end) return std::unexpected(end.error());
  return out;
}

TEST(GrpcWebFramesTest, YieldsTheSameWholeFramesHoweverTheChunksFall) {
  const std::vector<std::string> want = {frame(0, "hello"), frame(0, ""), frame('\x80', "grpc-status:0\r\n")};
  std::string body;
  for (const auto& f : want) body += f;
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, body.size()}) EXPECT_EQ(cut(body, step), want) << step;
}

TEST(GrpcWebFramesTest, RefusesABodyEndingInsideAFrameOrAHeaderOverTheLimit) {
  EXPECT_EQ(cut(frame(0, "hello").substr(0, 3), 1), std::unexpected(kTruncatedFrame));
  EXPECT_EQ(cut(frame(0, "hello").substr(0, 8), 2), std::unexpected(kTruncatedFrame));
  // Only the header of an oversized frame: refused before its body is waited for.
  std::string over = frame(0, "").substr(0, 1) + std::string{'\x00', '\x80', '\x00', '\x01'};
  EXPECT_EQ(cut(frame(0, "ok") + over, 1), std::unexpected(kOversizedFrame));
  std::string at_limit{'\x00', '\x00', '\x80', '\x00', '\x00'};
  GrpcWebFrames frames;
  frames.feed(at_limit);
  auto waiting = frames.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);  // exactly the limit: its body is waited for
}

}  // namespace
}  // namespace dovek_remote::relay
