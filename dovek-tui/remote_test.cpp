#include "dovek-tui/remote.h"

#include <gtest/gtest.h>

#include "dovek-tui/slash/mcp_view.h"
#include "dovek-tui/voice.h"

namespace {

using dovek_tui::server_session::Reach;

TEST(RemoteStatusLines, ByReach) {
  struct Case {
    std::optional<Reach> reach;
    std::string first;
  } cases[] = {
      {std::nullopt, "This session is not open yet."},
      {Reach{Reach::Daemon{"1.0"}}, "This session runs on the Dovek daemon."},
      {Reach{Reach::Desktop{"/x"}}, "This session runs on Desktop\u2019s background server."},
      {Reach{Reach::Local{"no daemon"}},
       "This session runs in this terminal only (no daemon), so other devices cannot reach it."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dovek_tui::remote::status_lines(c.reach, "extra"), (std::array<std::string, 2>{c.first, "extra"}));
  EXPECT_EQ(Reach{Reach::Desktop{"/a/b"}}, Reach{Reach::Desktop{"/a//b"}});
  EXPECT_FALSE(Reach{Reach::Daemon{"1"}} == Reach{Reach::Local{"1"}});
  EXPECT_EQ(Reach{Reach::Local{"why"}}.display(), "this terminal only (why)");
}

TEST(McpAnnotationLabels, InOrderEachOnce) {
  using dovek_tui::slash::mcp_view::ShownTool;
  EXPECT_EQ(annotation_labels(ShownTool{.name = "t", .read_only = true, .read_only_hint = true}),
            (std::vector<std::string>{"read-only"}));
  EXPECT_EQ(annotation_labels(
                ShownTool{.name = "t", .read_only_hint = true, .destructive_hint = true, .open_world_hint = true}),
            (std::vector<std::string>{"read-only-hint", "destructive", "open-world"}));
  EXPECT_TRUE(annotation_labels(ShownTool{}).empty());
}

TEST(VoiceStrip, Updates) {
  dovek_tui::voice::VoiceStrip strip;
  for (uint16_t i = 1; i <= 7; ++i)
    strip.apply({.kind = 1, .input_level = i, .output_level = static_cast<uint16_t>(i * 10), .speaking = true});
  EXPECT_EQ(strip.input_levels, (std::deque<uint16_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(strip.output_levels.front(), 20);
  EXPECT_TRUE(strip.speaking);
  strip.muted = true;
  strip.apply({.kind = 1, .input_level = 9, .output_level = 99});
  EXPECT_EQ(strip.input_levels.back(), 0);
  EXPECT_EQ(strip.output_levels.back(), 99);
  strip.apply({.kind = 4, .phase = 0});
  EXPECT_EQ(strip.phase, 1);
  strip.apply({.kind = 4, .phase = 4});
  strip.apply({.kind = 5, .text = "hi"});
  EXPECT_EQ(strip.phase, 5);
  strip.apply({.kind = 9});
  EXPECT_EQ(strip.phase, 1);
}

}  // namespace
