/*
 * Holds tests for three separate parts of the interface: the sentences about where a session runs,
 * the labels for a tool's annotations, and the state of the voice strip. The voice case is one
 * long sequence, so each check depends on the updates applied before it.
 */
#include "dovek-tui/remote.h"

#include <gtest/gtest.h>

#include "dovek-tui/slash/mcp_labels.h"
#include "dovek-tui/voice.h"

namespace dovek_tui {

namespace {

using dovek_tui::server_session::Reach;
namespace reach = dovek_tui::server_session::reach;

TEST(RemoteStatusLines, ByReach) {
  // The second line is always "extra", so a case lists just the reach and the first sentence
  // expected for it.
  struct Case {
    std::optional<Reach> reach;
    std::string first;
  } cases[] = {
      {std::nullopt, "This session is not open yet."},
      {Reach{reach::Daemon{"1.0"}}, "This session runs on the Dovek daemon."},
      {Reach{reach::Desktop{"/x/s.sock"}}, "This session runs on Desktop\u2019s background server."},
      {Reach{reach::DesktopStaging{"/x/s.sock"}}, "This session runs on Desktop\u2019s background server."},
      {Reach{reach::TerminalOnly{"no daemon"}},
       "This session runs in this terminal only (no daemon), so other devices cannot reach it."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dovek_tui::remote::status_lines(c.reach, "extra"), (std::array<std::string, 2>{c.first, "extra"}));
}

TEST(McpAnnotationLabels, InOrderEachOnce) {
  using dovek_tui::slash::mcp_view::Tool;
  // When the tool is read-only and also carries the hint, the hint must not add a second label.
  Tool both;
  both.read_only = true;
  both.read_only_hint = true;
  EXPECT_EQ(annotation_labels(both), (std::vector<std::string>{"read-only"}));
  Tool hints;
  hints.read_only_hint = true;
  hints.destructive = true;
  hints.open_world = true;
  EXPECT_EQ(annotation_labels(hints), (std::vector<std::string>{"read-only-hint", "destructive", "open-world"}));
  // An annotation set to false and one with no value both give no label.
  hints.destructive = false;
  hints.open_world.reset();
  EXPECT_EQ(annotation_labels(hints), (std::vector<std::string>{"read-only-hint"}));
  EXPECT_TRUE(annotation_labels(Tool{}).empty());
}

TEST(VoiceStrip, Updates) {
  using dovek_tui::voice::VoiceUpdate;
  dovek_tui::voice::VoiceStrip strip;
  // Seven updates go in but six levels are kept, so the oldest pair, 1 and 10, has dropped out.
  for (uint16_t i = 1; i <= 7; ++i)
    strip.apply({VoiceUpdate::Levels{.input = i, .output = static_cast<uint16_t>(i * 10), .speaking = true}});
  EXPECT_EQ(strip.input_levels, (std::deque<uint16_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(strip.output_levels.front(), 20);
  EXPECT_TRUE(strip.speaking);
  strip.muted = true;
  // While muted the input level is recorded as 0 instead of 9; the output level is not affected.
  strip.apply({VoiceUpdate::Levels{.input = 9, .output = 99}});
  EXPECT_EQ(strip.input_levels.back(), 0);
  EXPECT_EQ(strip.output_levels.back(), 99);
  EXPECT_EQ(strip.phase, 0);
  strip.apply({VoiceUpdate::Busy{.busy = false}});
  EXPECT_EQ(strip.phase, 1);
  strip.apply({VoiceUpdate::Busy{.busy = true}});
  strip.apply({VoiceUpdate::UserTranscript{"hi"}});
  strip.apply({VoiceUpdate::Ended{}});
  // The transcript and the end of the conversation must leave the phase at 2; only the Ready
  // update below brings it back to 1.
  EXPECT_EQ(strip.phase, 2);
  strip.apply({VoiceUpdate::Ready{}});
  EXPECT_EQ(strip.phase, 1);
}

}  // namespace

}  // namespace dovek_tui
