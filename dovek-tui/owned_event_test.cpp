/*
 * Feeds hand-built wire events through from_wire and checks the owned form it returns. The
 * conversion yields one variant alternative or nothing, so each test either reads the expected
 * alternative with std::get, which throws if another kind came out, or expects an empty optional.
 * The cases sit at the edges: values outside their range, arguments that are not JSON, output that
 * was cut short, and events folded into plain text.
 */
#include "dovek-tui/owned_event.h"

#include <gtest/gtest.h>

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_tui::owned_event::ev;
using dovek_tui::owned_event::from_wire;

v1::TurnEvent start(std::string args, int32_t surface = 0) {
  v1::TurnEvent e;
  e.set_tool_call_start() = v1::ToolCallStart{
      .call_id = "c", .name = "n", .arguments_json = std::move(args), .surface = v1::ToolSurface{surface}};
  return e;
}

TEST(OwnedTurnEvent, ToolCallStartArgumentsAndSurface) {
  // Whitespace after the closing brace still counts as valid JSON, so the arguments come out as an
  // object.
  auto a = from_wire(start(R"({"a":1} )", 3));
  ASSERT_TRUE(a);
  const auto& s = std::get<ev::ToolCallStart>(*a);
  EXPECT_TRUE(s.arguments.is_object());
  EXPECT_EQ(s.surface, 3);
  // Text after the object makes the whole string invalid as JSON, and it is then kept verbatim as
  // a string value. Surface 7 is outside 1 to 3 and becomes 1, native.
  auto b = from_wire(start(R"({"a":1} x)", 7));
  const auto& t = std::get<ev::ToolCallStart>(*b);
  EXPECT_EQ(t.arguments, dovek_formats::json::Value(R"({"a":1} x)"));
  EXPECT_EQ(t.surface, 1);
  EXPECT_EQ(std::get<ev::ToolCallStart>(*from_wire(start("{}", 2))).surface, 2);
}

TEST(OwnedTurnEvent, ToolCallEndContentAndSuffix) {
  v1::TurnEvent e;
  e.set_tool_call_end() = v1::ToolCallEnd{.call_id = "c",
                                          .name = "n",
                                          .success = true,
                                          .content = "out",
                                          .total_bytes = 9,
                                          .truncated = true,
                                          .ui_hidden_suffix_lines = 2,
                                          .shell_command = std::nullopt};
  // A truncated output gets the note on a line of its own, and the hidden line count drops to 0
  // although the wire event said 2.
  auto cut = std::get<ev::ToolCallEnd>(*from_wire(e));
  EXPECT_EQ(*cut.content, "out\n(\u2026 the rest of this output shows in the transcript, Ctrl+T, once the turn ends)");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.hidden_suffix_lines, 0);
  e.tool_call_end()->truncated = false;
  // The owned field is a uint8_t, so 300 has to stop at 255; a plain cast would wrap to 44.
  e.tool_call_end()->ui_hidden_suffix_lines = 300;
  auto whole = std::get<ev::ToolCallEnd>(*from_wire(e));
  EXPECT_EQ(*whole.content, "out");
  EXPECT_EQ(whole.hidden_suffix_lines, 255);
}

TEST(OwnedTurnEvent, IgnoredAndFoldedEvents) {
  v1::TurnEvent none;
  EXPECT_FALSE(from_wire(none));
  // Both values lie just outside the speeds 1 to 3. A bad requested speed drops the whole event,
  // even though the effective speed here is valid.
  for (int32_t requested : {0, 4}) {
    v1::TurnEvent s;
    s.set_effective_speed() =
        v1::EffectiveSpeed{.requested = v1::Speed{requested}, .effective = v1::Speed::Fast, .show_notice = true};
    EXPECT_FALSE(from_wire(s)) << requested;
  }
  v1::TurnEvent speed;
  speed.set_effective_speed() =
      v1::EffectiveSpeed{.requested = v1::Speed::Standard, .effective = v1::Speed::UltraFast, .show_notice = true};
  EXPECT_EQ(std::get<ev::EffectiveSpeed>(*from_wire(speed)).effective, 3);
  v1::TurnEvent compaction;
  // Triggers run from 1 to 2, so 3 makes the event one to ignore.
  compaction.set_compaction_started().trigger = v1::CompactionTrigger{3};
  EXPECT_FALSE(from_wire(compaction));
  v1::TurnEvent shell;
  shell.set_user_shell_progress().line = "x";
  EXPECT_FALSE(from_wire(shell));

  // Each status picks its own wording, and status 0 gets the unconfirmed one. The origin follows
  // the wording in every case.
  struct Case {
    int32_t status;
    const char* text;
  } fills[] = {{2, "Login filled; form not submitted · https://a.example"},
               {3, "Login saved, but filling failed · https://a.example"},
               {4, "Login fill cancelled; check the browser · https://a.example"},
               {0, "Login fill outcome not yet confirmed · https://a.example"}};
  for (const auto& c : fills) {
    v1::TurnEvent f;
    f.set_browser_credential_fill() = v1::BrowserCredentialFill{.source_call_id = "s",
                                                                .origin = "https://a.example",
                                                                .status = v1::CredentialFillStatus{c.status},
                                                                .filled_fields = 1};
    EXPECT_EQ(std::get<ev::NoticeLine>(*from_wire(f)).text, c.text);
  }
  v1::TurnEvent canvas;
  canvas.set_canvas_reference() = v1::CanvasReference{.id = "i", .title = "Sketch", .path = "/w/c"};
  EXPECT_TRUE(std::get<ev::AssistantText>(*from_wire(canvas)).text.ends_with("\n"));
}

}  // namespace
