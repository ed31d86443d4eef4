#include "log/log.h"

#include <gtest/gtest.h>

namespace dovek_log {
namespace {

// "[YYYY-MM-DD HH:MM:SS.mmm]": d marks a digit.
bool is_stamp(std::string_view s) {
  constexpr std::string_view kShape = "[dddd-dd-dd dd:dd:dd.ddd]";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  return true;
}

// No backend is installed in this test program: events take the fallback path.
TEST(LogFallback, InfoAndAboveGoToStandardErrorOnly) {
  struct Case {
    Level level;
    const char* shown;  // empty: dropped
  } cases[] = {
      {Level::Trace, ""}, {Level::Debug, ""}, {Level::Info, "info"}, {Level::Warn, "warning"}, {Level::Error, "error"}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    emit(c.level, "velmora::probe", "it \"ran\"", {{"path", "a\\b \"c\""}, {"n", "2"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(enabled(c.level, "velmora::probe"), *c.shown != '\0');
    if (*c.shown == '\0') {
      EXPECT_EQ(err, "");
      continue;
    }
    ASSERT_GT(err.size(), 25u) << err;
    EXPECT_TRUE(is_stamp(std::string_view(err).substr(0, 25))) << err;
    EXPECT_EQ(err.substr(25),
              " [" + std::string(c.shown) + R"(] velmora::probe: it "ran" path="a\\b \"c\"" n="2")" + "\n");
  }
}

// Line breaks and terminal controls from outside neither add a line nor reach the terminal raw.
TEST(LogFallback, ControlsAreEscapedInTheMessageAndTheFields) {
  ::testing::internal::CaptureStderr();
  emit(Level::Warn, "velmora::probe", "got\n[2026-12-30 00:00:00.000] [error] forged", {{"body", "a\"\\\r\n\x1b[2J"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_GT(err.size(), 25u) << err;
  EXPECT_EQ(err.substr(25),
            R"( [warning] velmora::probe: got\n[2026-12-30 00:00:00.000] [error] forged body="a\"\\\r\n\x1b[2J")"
            "\n");
}

TEST(LogFallback, CaptureTakesEveryEventInstead) {
  Capture capture;
  ::testing::internal::CaptureStderr();
  emit(Level::Debug, "velmora::probe", "quiet", {{"k", "v"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0], (Event{Level::Debug, "velmora::probe", "quiet", {{"k", "v"}}}));
}

}  // namespace
}  // namespace dovek_log
