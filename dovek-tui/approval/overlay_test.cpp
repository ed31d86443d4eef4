/*
 * Drives ApprovalOverlay through its public calls: small helpers build the requests, keys are fed
 * to handle_key, and drawn rows are compared as strings. The tests cover the options per request
 * kind, key answers, scrolling, the hints, rebuilding for a new width, control characters and an
 * area too small for the prompt.
 */
#include "dovek-tui/approval/overlay.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::approval::overlay {
namespace {

namespace v1 = dovek_protocol::v1;
using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;

v1::ApprovalRequest command(std::string cmd, std::string cwd = "/work/proj") {
  v1::ApprovalRequest r;
  auto& m = r.set_external_command();
  m.command = std::move(cmd);
  m.cwd = std::move(cwd);
  return r;
}

v1::ApprovalRequest source(std::string summary) {
  v1::ApprovalRequest r;
  r.set_source_snapshot().summary = std::move(summary);
  return r;
}

// The buffer is exactly height() rows tall, so the drawn rows include the whole prompt window, the
// options and both borders.
std::vector<std::string> draw(const ApprovalOverlay& o, uint16_t w) {
  Buffer b(Rect{.x = 0, .y = 0, .width = w, .height = o.height()});
  o.render(b.area(), b);
  return rows_of(b);
}

TEST(ApprovalOverlay, OptionsAndChoicesPerKind) {
  struct Case {
    v1::ApprovalRequest request;
    std::vector<std::string> labels;
    std::vector<PromptChoice> choices;
  };
  v1::ApprovalRequest waiting;
  waiting.set_service_connection().sign_in_url = "https://example.com/link";
  v1::ApprovalRequest connect;
  connect.set_service_connection().name = "Mail";
  v1::ApprovalRequest origin;
  origin.set_browser_origin().origin = "https://a.example";
  v1::ApprovalRequest capture;
  capture.set_computer_capture().target = "main";
  const std::vector<Case> cases = {
      {command("ls"), {"Run once", "Cancel turn"}, {PromptChoice::Accept, PromptChoice::Decline}},
      {waiting, {"Cancel waiting"}, {PromptChoice::Decline}},
      {connect, {"Connect account", "Cancel"}, {PromptChoice::Accept, PromptChoice::Decline}},
      {origin,
       {"Yes, allow this origin for this session", "No, do not access this origin"},
       {PromptChoice::Accept, PromptChoice::Decline}},
      {capture,
       {"Yes, share this desktop for this session", "No, do not share this desktop"},
       {PromptChoice::Accept, PromptChoice::Decline}},
  };
  for (const auto& c : cases) {
    ApprovalOverlay o(c.request, 78);
    std::vector<std::string> labels;
    for (const auto& item : o.options().items) labels.push_back(item.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(o.choices(), c.choices);
    // Holds because each label takes one row; the two options of `ls` with three prompt lines give
    // 3 + 2 + 4 = 9.
    EXPECT_EQ(o.height(), o.visible_rows() + c.labels.size() + 4);
  }
  // With one option Enter and Esc both decline.
  ApprovalOverlay w(waiting, 78);
  EXPECT_EQ(w.handle_key(key(KeyCode::Enter)), (Answer{.choice = PromptChoice::Decline}));
  EXPECT_EQ(w.handle_key(key(KeyCode::Esc)), (Answer{.choice = PromptChoice::Decline}));
}

TEST(ApprovalOverlay, KeysSelectScrollAndAnswer) {
  ApprovalOverlay o(command("make"), 60);
  EXPECT_EQ(o.handle_key(ch(U'2')), std::nullopt);
  EXPECT_EQ(o.selected(), 1u);
  // With two options `3` is past the end and `0` is below the first digit, so the selection stays
  // on index 1.
  for (char32_t c : {U'3', U'0'}) {
    EXPECT_EQ(o.handle_key(ch(c)), std::nullopt);
    EXPECT_EQ(o.selected(), 1u);
  }
  // The selection is on the refusal here, yet Ctrl-Enter gives no answer at all, not even that
  // one.
  EXPECT_EQ(o.handle_key(key(KeyCode::Enter, mods::kCtrl)), std::nullopt);
  EXPECT_EQ(o.handle_key(key(KeyCode::Up)), std::nullopt);
  EXPECT_EQ(o.handle_key(key(KeyCode::Enter)), (Answer{.choice = PromptChoice::Accept}));
  EXPECT_EQ(o.handle_key(key(KeyCode::Down)), std::nullopt);
  EXPECT_EQ(o.handle_key(key(KeyCode::Enter)), (Answer{.choice = PromptChoice::Decline}));
  EXPECT_EQ(o.handle_key(ch(U'c', mods::kCtrl)), (Answer{.choice = PromptChoice::Decline, .cancel_turn = true}));
}

TEST(ApprovalOverlay, LongPromptsScrollWithThePreviewHint) {
  // The title and nine body lines make ten; one more body line makes eleven.
  std::string nine = "1\n2\n3\n4\n5\n6\n7\n8\n9";
  ApprovalOverlay ten(source(nine), 40);
  EXPECT_EQ(ten.lines().size(), 10u);
  EXPECT_EQ(ten.options().hint, "Press enter to confirm or esc to cancel");
  ApprovalOverlay eleven(source(nine + "\n10"), 40);
  EXPECT_EQ(eleven.options().hint, "enter confirm \u00b7 esc deny \u00b7 \u2191\u2193 choose \u00b7 pgup/pgdn preview");
  eleven.handle_key(key(KeyCode::PageDown));
  EXPECT_EQ(eleven.scroll(), 1u);
  // Eleven lines with ten visible leave one step of scroll, so the second PageDown stays at 1.
  eleven.handle_key(key(KeyCode::PageDown));
  EXPECT_EQ(eleven.scroll(), 1u);
  // Row 0 is the border; after one step the title has moved out and body line `1` is the first
  // prompt row.
  EXPECT_EQ(draw(eleven, 40)[1], "\u2502 1" + std::string(36, ' ') + "\u2502");
  eleven.handle_key(key(KeyCode::PageUp));
  EXPECT_EQ(eleven.scroll(), 0u);
}

TEST(ApprovalOverlay, PluginInstallAtWidth63) {
  v1::ApprovalRequest r;
  auto& p = r.set_plugin_install();
  p.name = "Tracker";
  p.plugin_id = "tracker";
  p.version = "1.2";
  // Twelve capabilities and fourteen other lines make 26 rows at this width, well over the ten
  // shown.
  for (int i = 0; i < 12; ++i) p.capabilities.push_back("cap " + std::to_string(i));
  // One column under 64, the width from which the longer hint is used.
  ApprovalOverlay o(r, 63);
  EXPECT_EQ(o.options().hint, "enter select \u00b7 esc cancel \u00b7 pgup/dn details");
  const auto rows = draw(o, 63);
  EXPECT_TRUE(rows[0].starts_with("\u250c Details 1\u201310 of " + std::to_string(o.lines().size()) + " \u2500"))
      << rows[0];
  EXPECT_EQ(rows[1], "\u2502 Install Tracker?" + std::string(44, ' ') + "\u2502");
}

TEST(ApprovalOverlay, ResizeKeepsTheSelectionAndRestartsTheScroll) {
  // The title and eleven body lines make twelve, so there is room to scroll before the rebuild
  // resets it.
  ApprovalOverlay o(source("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11"), 40);
  o.handle_key(key(KeyCode::Down));
  o.handle_key(key(KeyCode::PageDown));
  ApprovalOverlay r = o.rebuilt(30);
  EXPECT_EQ(r.selected(), 1u);
  EXPECT_EQ(r.scroll(), 0u);
  EXPECT_EQ(r.width(), 30u);
}

TEST(ApprovalOverlay, BrowserOriginLinesWithAndWithoutReason) {
  v1::ApprovalRequest r;
  auto& b = r.set_browser_origin();
  b.origin = "https://a.example";
  b.server = "browser";
  std::vector<std::string> plain;
  const ApprovalOverlay o(r, 60);
  for (const auto& l : o.lines()) plain.push_back(l.spans.empty() ? "" : l.spans[0].text);
  EXPECT_EQ(plain, (std::vector<std::string>{"Allow browser access to this origin?", "", "origin: https://a.example",
                                             "server: browser", ""}));
  b.reason = "docs";
  // The reason and the blank line after it raise the five lines above to seven.
  EXPECT_EQ(ApprovalOverlay(r, 60).lines().size(), 7u);
}

// The person sees every byte of the command: an escape sequence neither vanishes nor acts.
TEST(ApprovalOverlay, ControlCharactersOfTheCommandAreShown) {
  // ESC, CR and BEL each become one visible symbol; the letters after ESC stay as plain text, and
  // the padding of 32 fills the command's row to 60 columns.
  ApprovalOverlay o(command("rm -rf build\x1b[2K\x1b[1Amake\r", "/tmp/a\x07"), 60);
  const auto rows = draw(o, 60);
  EXPECT_EQ(rows[2], "\u2502 rm -rf build\u241b[2K\u241b[1Amake\u240d" + std::string(32, ' ') + "\u2502");
  EXPECT_EQ(rows[3], "\u2502 Folder: /tmp/a\u2407" + std::string(42, ' ') + "\u2502");
  // Without line feeds kept, LF becomes U+240A; bytes C2 9B are one C1 character and give a single
  // U+FFFD.
  EXPECT_EQ(visible_controls("a\nb\x7f\xc2\x9b", /*keep_line_feeds=*/false),
            "a\u240a"
            "b\u2421\ufffd");
}

TEST(ApprovalOverlay, AreaTooSmallShowsOnlyTheOptions) {
  ApprovalOverlay o(command("make"), 40);
  // Five rows leave three inside the borders, fewer than the four the options need, so the prompt
  // is dropped and the first option sits right under the border.
  Buffer b(Rect{.x = 0, .y = 0, .width = 40, .height = 5});
  o.render(b.area(), b);
  const auto rows = rows_of(b);
  EXPECT_EQ(rows[1], "\u2502 \u2192 1. Run once" + std::string(24, ' ') + "\u2502");
}

}  // namespace
}  // namespace dovek_tui::approval::overlay
