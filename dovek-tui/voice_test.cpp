/*
 * Checks the envelope in both directions and the meter's scaling. The expected envelope is spelled
 * out in full, so a change to the note's wording or the escaping shows up here.
 */
#include "dovek-tui/voice.h"

#include <gtest/gtest.h>

namespace dovek_tui::voice {
namespace {

TEST(Voice, EnvelopeRoundTrip) {
  std::string msg = request_message("  if a < b && c > d  \n");
  EXPECT_EQ(msg,
            "<voice_request>\n<note>This is a spoken turn in this coding conversation. Answer the current request "
            "using the thread and workspace. When a greeting accompanies a question, go straight to the question. Use "
            "natural, concise prose suitable for reading aloud.</note>\n<said>if a &lt; b &amp;&amp; c &gt; "
            "d</said>\n</voice_request>");
  EXPECT_EQ(said_text(msg), "if a < b && c > d");
  // Speech that already looks escaped travels as "&amp;lt;" and must come back unchanged; outer
  // white space is ignored.
  EXPECT_EQ(said_text("  " + request_message("&lt;") + "\n"), "&lt;");
}

TEST(Voice, NotAnEnvelope) {
  // In turn: no said element, an unclosed one, the bare 31-byte pair of tags, and text that passes
  // the length check but lacks the tags.
  for (std::string_view m : {"<voice_request>no said element</voice_request>", "<voice_request><said>x</voice_request>",
                             "<voice_request></voice_request>", "plain text that is long enough to count"})
    EXPECT_EQ(said_text(m), std::nullopt) << m;
}

TEST(Voice, LevelMeterFromSyntheticLevels) {
  struct Case {
    std::deque<uint16_t> levels;
    const char* meter;
  } cases[] = {
      {{}, "\u2581\u2581\u2581\u2581\u2581\u2581"},
      {{0, 65535}, "\u2581\u2581\u2581\u2581\u2581\u2588"},
      {{16384}, "\u2581\u2581\u2581\u2581\u2581\u2585"},
      {{0, 1000, 8000, 16384, 40000, 65535}, "\u2581\u2582\u2583\u2585\u2586\u2588"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_meter(c.levels), c.meter);
}

}  // namespace
}  // namespace dovek_tui::voice
