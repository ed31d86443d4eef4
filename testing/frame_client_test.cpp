#include "testing/frame_client.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_home.h"

namespace dovek_testing {
namespace {

// A child that writes frames in the given shell `script` and ends.
FrameClient writer(const TempDir& dir, const std::string& script) {
  return FrameClient::spawn({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, dir.path() / "err");
}

// Frames come whole and in order however the writes cut them: many in one write, one across
// writes a while apart, one larger than a read takes; the end of the stream ends the frames.
TEST(FrameClientTest, ReadsFramesAsTheyWereWrittenWhateverTheWritesCut) {
  TempDir dir;
  auto client = writer(dir,
                       "printf '\\000\\000\\000\\001a\\000\\000\\000\\000\\000\\000\\000\\002bc';"
                       "printf '\\000\\000'; sleep 0.05; printf '\\000\\003de'; sleep 0.05; printf 'f';"
                       "printf '\\000\\001\\220\\000'; head -c 102400 /dev/zero | tr '\\000' x");
  EXPECT_EQ(client.read_frame(), "a");
  EXPECT_EQ(client.read_frame(), "");
  EXPECT_EQ(client.read_frame(), "bc");
  EXPECT_EQ(client.read_frame(), "def");
  EXPECT_EQ(client.read_frame(), std::string(102400, 'x'));
  EXPECT_EQ(client.read_frame(), std::nullopt);
  EXPECT_EQ(client.wait_exit(), 0);
}

// A frame cut off by the end of the stream is no frame.
TEST(FrameClientTest, AFrameCutOffByTheEndIsNone) {
  TempDir dir;
  auto client = writer(dir, "printf '\\000\\000\\000\\005abc'");
  EXPECT_EQ(client.read_frame(), std::nullopt);
}

}  // namespace
}  // namespace dovek_testing
