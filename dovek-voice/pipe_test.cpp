/*
 * Pins the helper's frame format byte by byte, without a process or a pipe. Encoded frames are
 * compared whole, and decode is tried with good and bad payloads for known and unknown types.
 */
#include "dovek-voice/pipe.h"

#include <gtest/gtest.h>

namespace dovek_voice::pipe {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

TEST(VoiceHelperFrames, AreWrittenWithTheirHeader) {
  EXPECT_EQ(ToHelper{ToHelper::Mute{true}}.encode(), bytes({0x13, 1, 0, 0, 0, 1}));
  EXPECT_EQ(ToHelper{ToHelper::StopPlayback{}}.encode(), bytes({0x12, 0, 0, 0, 0}));
  // 24000 is 0x5DC0, so its low byte C0 comes first; the 4 before it is the payload's length.
  EXPECT_EQ(ToHelper{ToHelper::Start{24000}}.encode(), bytes({0x10, 4, 0, 0, 0, 0xC0, 0x5D, 0, 0}));
  EXPECT_EQ(ToHelper{ToHelper::Play{"ab"}}.encode(), bytes({0x11, 2, 0, 0, 0, 'a', 'b'}));
}

TEST(VoiceHelperFrames, AreReadOnlyWhenWellFormed) {
  struct Row {
    uint8_t type;
    std::string payload;
    bool reads;
  };
  // Levels need five bytes with a last byte of 0 or 1, so four, six or a final 2 fail. An error
  // text may be empty but may not stop inside a UTF-8 sequence, as \xc3 does.
  const Row rows[] = {
      {1, "", true},
      {1, "x", false},
      {2, "", true},
      {2, "\xff\x00", true},
      {3, bytes({0x10, 0, 0x20, 0, 1}), true},
      {3, bytes({0, 0, 0, 0, 2}), false},
      {3, bytes({0, 0, 0, 0}), false},
      {3, bytes({0, 0, 0, 0, 0, 0}), false},
      {4, "", true},
      {4, "broken \xc3", false},
      {0, "", false},
      {5, "", false},
      {255, "", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(FromHelper::decode(row.type, row.payload).has_value(), row.reads)
        << int(row.type) << " " << row.payload.size();
  auto levels = FromHelper::decode(3, bytes({0x10, 0, 0x20, 0, 1}));
  const auto& l = std::get<FromHelper::Levels>(levels->value);
  EXPECT_EQ(l.input, 16);
  EXPECT_EQ(l.output, 32);
  EXPECT_TRUE(l.speaking);
  EXPECT_EQ(std::get<FromHelper::Error>(FromHelper::decode(4, "mic gone")->value).text, "mic gone");
}

}  // namespace
}  // namespace dovek_voice::pipe
