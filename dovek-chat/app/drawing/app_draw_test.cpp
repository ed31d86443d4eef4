#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/rename/rename_dialog.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-tui/text/width.h"
#include "fs/file.h"
#include "testing/golden.h"

namespace dovek_chat::app::drawing {
namespace {

std::string screen(const dovek_tui::custom_terminal::buffer::Buffer& b) {
  std::string s;
  for (uint16_t y = b.area().y; y < b.area().y + b.area().height; ++y) {
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) s += b.at(x, y).symbol;
    s += "\n";
  }
  return s;
}

// A terminal of `width` by `height` cells that writes to `out`, its viewport the bottom row, as
// the chat's inline viewport starts.
Terminal bottom_row_terminal(const dovek_fs::file::Fd& out, uint16_t width, uint16_t height) {
  Terminal term = Terminal::fixed(out.get(), {.width = width, .height = height});
  term.set_viewport_area({.x = 0, .y = static_cast<uint16_t>(height - 1), .width = width, .height = 1});
  return term;
}

// An app of its own with its event channel, drawn without animation.
std::unique_ptr<App> still_app(dovek_async::Runtime& rt) {
  auto [tx, rx] = event::channel();
  return std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
}

// Each test draws apps of its own on terminals that write to /dev/null.
class AppDrawTest : public ::testing::Test {
 protected:
  dovek_async::Runtime rt{1, 1};
  dovek_fs::file::Fd null_fd = *dovek_fs::file::open("/dev/null", O_WRONLY);
};

TEST_F(AppDrawTest, FooterSecondRowOnlyOnTallScreens) {
  struct Case {
    uint16_t rows;
    size_t shells;
    std::string shown;  // empty: the second row stays blank
  };
  const Case cases[] = {
      {20, 1, "1 background shell \u00b7 /ps to view \u00b7 /stop to close"},
      {20, 3, "3 background shells \u00b7 /ps to view \u00b7 /stop to close"},
      {12, 2, "2 background shells"},
      {11, 2, ""},
      {8, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto owned = still_app(rt);
    App& app = *owned;
    app.live_turn().set_background_shells(c.shells);
    Terminal term = bottom_row_terminal(null_fd, 80, c.rows);
    ASSERT_TRUE(app.draw(term));
    const std::string drawn = screen(term.previous_buffer());
    if (c.shown.empty()) EXPECT_EQ(drawn.find("background shell"), std::string::npos) << drawn;
    else EXPECT_NE(drawn.find(c.shown), std::string::npos) << drawn;
  }
}

TEST_F(AppDrawTest, TheComposerGrowsWithItsTextWhileTheScreenHasRoom) {
  struct Case {
    int lines;      // of the draft
    uint16_t rows;  // of the screen
    int shown;      // draft lines on screen
  };
  const Case cases[] = {
      {3, 40, 3},
      {12, 40, 12},
      {30, 40, 30},
      // A screen too short for the draft keeps the composer to the rows it has and scrolls it.
      {30, 20, 20 - 1 - 2 - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto owned = still_app(rt);
    App& app = *owned;
    std::string draft;
    for (int i = 1; i <= c.lines; ++i) draft += (i > 1 ? "\n" : "") + ("line" + std::to_string(i));
    app.input_area().composer().insert_str(draft);
    const uint32_t idle = app.target_height(80);
    Terminal term = bottom_row_terminal(null_fd, 80, c.rows);
    ASSERT_TRUE(app.draw(term));
    const std::string drawn = screen(term.previous_buffer());
    int on_screen = 0;
    for (int i = 1; i <= c.lines; ++i)
      if (drawn.find("line" + std::to_string(i) + " ") != std::string::npos) ++on_screen;
    EXPECT_EQ(on_screen, c.shown) << drawn;
    // The viewport wants every line of the draft, in its box, above the footer.
    EXPECT_EQ(idle, 1u + uint32_t(c.lines) + 2 + 2) << drawn;
    // The cursor's line, the last, is among those shown.
    EXPECT_NE(drawn.find("line" + std::to_string(c.lines) + " "), std::string::npos) << drawn;
  }
}

TEST_F(AppDrawTest, TheSlashPopupTagsCommandsAndShowsTheFirstSentence) {
  using skills::skill_catalogue::SkillEntry;
  struct Case {
    const char* typed;
    std::vector<std::string> rows;  // in the order shown
    std::string absent;
  };
  const Case cases[] = {
      {"/shipi", {"/shipit  [Command]  Ship it now."}, "Really"},
      {"/d", {"/diff", "deploy helper  [Skill]  Helps deploy."}, "More"},
      // Commands come before skills, whatever the order they were given in.
      {"/ship", {"/shipit     [Command]  Ship it now.", "ship notes  [Skill]    Notes on shipping!"}, "Shipit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto owned = still_app(rt);
    App& app = *owned;
    app.input_area().set_skills(
        skills::skill_catalogue::slash_skills({{"ship_notes", "  Notes on shipping!\tLater.", false},
                                               {"shipit", "Ship it now. Really.", true},
                                               {"deploy-helper", "Helps deploy. More.", false}}));
    app.input_area().composer().insert_str(c.typed);
    app.input_area().sync_popups();
    Terminal term = bottom_row_terminal(null_fd, 80, 40);
    ASSERT_TRUE(app.draw(term));
    const std::string drawn = screen(term.previous_buffer());
    size_t at = 0;
    for (const auto& row : c.rows) {
      at = drawn.find(row, at);
      ASSERT_NE(at, std::string::npos) << row << "\n" << drawn;
    }
    EXPECT_EQ(drawn.find(c.absent), std::string::npos) << drawn;
  }
}

TEST_F(AppDrawTest, TheComposerDrawsPlaceholdersCommandsAndSkillMentionsInAccent) {
  struct Case {
    bool image;  // an image attached first
    const char* typed;
    std::vector<std::string> accented, plain;
  };
  const Case cases[] = {
      {true, " see /sweep now", {"[Image #1]", "/sweep"}, {"see", "now"}},
      {false, "/shipit soon", {"/shipit"}, {"soon"}},
      // A built-in command's name inside the text is no mention.
      {false, "try /model then /sweep", {"/sweep"}, {"try", "/model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto owned = still_app(rt);
    App& app = *owned;
    app.input_area().set_skills(skills::skill_catalogue::slash_skills(
        {{"sweep", "Sweep the floor.", false}, {"shipit", "Ship it now.", true}, {"model", "Shadowed.", false}}));
    if (c.image) app.input_area().composer().attach_image("/tmp/shot.png", "image/png");
    app.input_area().composer().insert_str(c.typed);
    Terminal term = bottom_row_terminal(null_fd, 80, 20);
    ASSERT_TRUE(app.draw(term));
    const auto& b = term.previous_buffer();
    const std::string drawn = screen(b);
    auto fg_of = [&](const std::string& word) {
      // The first row holding the word, and the column of its first cell.
      for (uint16_t y = b.area().y; y < b.area().y + b.area().height; ++y) {
        std::string row;
        std::vector<uint16_t> cols;
        for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) {
          cols.resize(row.size() + b.at(x, y).symbol.size(), x);
          row += b.at(x, y).symbol;
        }
        if (auto at = row.find(word); at != std::string::npos && row.find("\u2192") != std::string::npos)
          return std::optional(b.at(cols[at], y).fg);
      }
      return std::optional<dovek_tui::custom_terminal::buffer::Color>();
    };
    const dovek_tui::custom_terminal::buffer::Color accents[] = {dovek_tui::custom_terminal::buffer::Rgb{101, 173, 219},
                                                                 dovek_tui::custom_terminal::buffer::Rgb{47, 127, 179}};
    auto accent = [&](const auto& fg) { return fg == accents[0] || fg == accents[1]; };
    for (const auto& w : c.accented) {
      auto fg = fg_of(w);
      ASSERT_TRUE(fg) << w << "\n" << drawn;
      EXPECT_TRUE(accent(*fg)) << w;
    }
    for (const auto& w : c.plain) {
      auto fg = fg_of(w);
      ASSERT_TRUE(fg) << w << "\n" << drawn;
      EXPECT_FALSE(accent(*fg)) << w;
    }
  }
}

TEST_F(AppDrawTest, TheStageHintShowsUntilItsDeadline) {
  struct Case {
    const char* name;
    std::chrono::seconds from_now;
    bool shown;
  };
  const Case cases[] = {{"ahead", std::chrono::seconds(5), true}, {"passed", std::chrono::seconds(-1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = still_app(rt);
    App& app = *owned;
    app.show_stage_hint_until(std::chrono::steady_clock::now() + c.from_now);
    Terminal term = bottom_row_terminal(null_fd, 80, 20);
    ASSERT_TRUE(app.draw(term));
    const std::string drawn = screen(term.previous_buffer());
    EXPECT_EQ(drawn.find("\u2190 agents") != std::string::npos, c.shown) << drawn;
  }
}

// A shell command's first row is drawn without its "!" and the one blank after it; the cursor
// stands where the shown text puts it, also on a later row, which shows every character.
TEST_F(AppDrawTest, TheCursorOfAShellCommandFollowsItsShownText) {
  struct Case {
    std::string typed;
    size_t cursor;  // byte offset in the text
    uint16_t column, row;
  };
  const std::string wrapped = "!ls " + std::string(30, 'y');  // three rows: "!ls ", 19 y, 11 y
  const Case cases[] = {
      {"abc", 3, 6, 0},
      {"!ls", 3, 5, 0},
      {"! ls", 4, 5, 0},
      // Only one blank is hidden.
      {"!  ls", 5, 6, 0},
      {"!", 1, 3, 0},
      {"! ", 2, 3, 0},
      // Before the hidden "!" and between it and its blank.
      {"! ls", 0, 3, 0},
      {"! ls", 1, 3, 0},
      {"!ls\nls", 6, 5, 1},
      {wrapped, wrapped.size(), 14, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + " @" + std::to_string(c.cursor));
    auto owned = still_app(rt);
    App& app = *owned;
    app.input_area().composer().insert_str(c.typed);
    app.input_area().composer().set_cursor(c.cursor);
    Terminal term = bottom_row_terminal(null_fd, 24, 20);
    ASSERT_TRUE(app.draw(term));
    const auto& b = term.previous_buffer();
    const std::string drawn = screen(b);
    // The composer's first text row: the one whose prompt column holds "→" or "!".
    uint16_t first = b.area().y;
    while (first < b.area().y + b.area().height && b.at(1, first).symbol != "\u2192" && b.at(1, first).symbol != "!")
      ++first;
    ASSERT_LT(first, b.area().y + b.area().height) << drawn;
    const auto at = term.last_cursor_position();
    EXPECT_EQ(at.y, first + c.row) << drawn;
    EXPECT_EQ(at.x, c.column) << drawn;
  }
}

// A prompt opened at one width and drawn at another is laid out for the viewport it is drawn in:
// the approval's command wraps anew with the chosen option kept, the question wraps anew.
TEST_F(AppDrawTest, ThePromptsFollowTheViewportWidth) {
  auto owned = still_app(rt);
  App& app = *owned;
  dovek_protocol::v1::ApprovalRequest req;
  req.set_external_command().command = "make -j8 all with a long list of targets that ends in finale";
  auto [reply_tx, reply_rx] = dovek_async::reply_channel<dovek_tui::approval::overlay::PromptChoice>();
  app.live_turn().install_approval_overlay(
      event::Approval{
          "a1", std::make_shared<const dovek_protocol::v1::ApprovalRequest>(req),
          std::make_shared<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>>(std::move(reply_tx))},
      78);
  (void)app.handle_idle_terminal_event(dovek_tui::custom_terminal::input::Event{dovek_tui::custom_terminal::input::Key{
      .code = dovek_tui::custom_terminal::input::KeyCode::Down, .ch = 0, .number = 0, .modifiers = 0}});
  dovek_protocol::v1::UserInputQuestion q;
  q.id = "a";
  q.question = "Which of the many colours on offer should the button of the settings page be?";
  q.options.push_back({.label = "red", .description = ""});
  auto [input_tx, input_rx] = dovek_async::reply_channel<std::optional<dovek_tui::display::user_input::Answers>>();
  app.live_turn().install_request_user_input(
      event::UserInput{
          "r",
          std::make_shared<const dovek_tui::display::user_input::Questions>(
              dovek_tui::display::user_input::Questions{std::nullopt, {q}}),
          std::make_shared<dovek_async::ReplySender<std::optional<dovek_tui::display::user_input::Answers>>>(
              std::move(input_tx))},
      78);
  const uint16_t wide_question = app.live_turn().request_user_input()->overlay.height();
  for (uint16_t width : {30, 80}) {
    SCOPED_TRACE(width);
    Terminal term = bottom_row_terminal(null_fd, width, 40);
    ASSERT_TRUE(app.draw(term));
    const auto& approval = app.live_turn().approval()->overlay;
    EXPECT_EQ(approval.width(), width - 2);
    EXPECT_EQ(approval.selected(), 1u);
    const std::string drawn = screen(term.previous_buffer());
    for (const char* word : {"make", "targets", "finale"}) EXPECT_NE(drawn.find(word), std::string::npos) << drawn;
    const auto& question = app.live_turn().request_user_input()->overlay;
    EXPECT_EQ(question.width(), width - 2);
    if (width == 30) EXPECT_GT(question.height(), wide_question);
    else EXPECT_EQ(question.height(), wide_question);
  }
}

// The follow-up suggestion stands in the empty composer as one row cut to the composer's width,
// the viewport's less 5: a wide character that would pass it is left out whole.
TEST_F(AppDrawTest, TheSuggestionIsCutToTheComposerWidth) {
  struct Case {
    std::string suggestion;
    std::string shown;
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  const Case cases[] = {
      {"run the tests", "run the tests"},
      {letters.substr(0, 25), letters.substr(0, 25)},
      {letters, letters.substr(0, 25)},
      {"\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d",
       "\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggestion);
    auto owned = still_app(rt);
    App& app = *owned;
    app.input_area().composer().set_pending_suggestion(
        {.session_id = "s",
         .turn_id = "t",
         .request_id = 1,
         .text = c.suggestion,
         .token = {.cancel = [] {}, .is_cancelled = [] { return false; }}});
    ASSERT_TRUE(app.suggestion_keys_live());
    Terminal term = bottom_row_terminal(null_fd, 30, 20);
    ASSERT_TRUE(app.draw(term));
    const auto& b = term.previous_buffer();
    // The row of the prompt glyph; the text starts two columns after it.
    std::string row;
    for (uint16_t y = b.area().y; y < b.area().y + b.area().height && row.empty(); ++y)
      if (b.at(1, y).symbol == "\u2192")
        for (uint16_t x = 3; x < b.area().x + b.area().width;
             x = static_cast<uint16_t>(x + std::max<size_t>(1, dovek_tui::text::display_width(b.at(x, y).symbol))))
          row += b.at(x, y).symbol;
    ASSERT_FALSE(row.empty()) << screen(b);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    EXPECT_EQ(row, c.shown) << screen(b);
  }
}

// On a screen too short for the whole frame the live lines give way, the first ones kept: the
// composer and the footer keep their rows, and a screen with room shows every live line.
TEST_F(AppDrawTest, LiveLinesGiveWayToTheRestOfTheFrame) {
  struct Case {
    uint16_t rows;
    size_t live_shown;  // rows of the streamed line shown
  };
  // The streamed line wraps to five rows at 40 columns; the rest of the frame takes six rows: the
  // blank row under the top block, the composer box and the footer's two rows.
  const Case cases[] = {{30, 5}, {11, 5}, {10, 4}, {8, 2}, {6, 0}, {4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto owned = still_app(rt);
    App& app = *owned;
    std::string line;
    for (int i = 0; i < 5; ++i) line += "row" + std::to_string(i) + std::string(30, 'w') + " ";
    (void)app.conversation().tail().push_assistant_text(line);
    Terminal term = bottom_row_terminal(null_fd, 40, c.rows);
    ASSERT_TRUE(app.draw(term));
    const std::string drawn = screen(term.previous_buffer());
    size_t shown = 0;
    for (int i = 0; i < 5; ++i) shown += drawn.find("row" + std::to_string(i)) != std::string::npos;
    EXPECT_EQ(shown, c.live_shown) << drawn;
    // The first rows are the ones kept.
    if (c.live_shown > 0) {
      EXPECT_NE(drawn.find("row0"), std::string::npos) << drawn;
    }
    if (c.rows >= 6) {
      EXPECT_NE(drawn.find("Dovek anything"), std::string::npos) << drawn;
    }
  }
}

// The composer wraps its text at its width, the viewport's less 5: on 24 columns a row holds 19
// columns of text, so 19 letters stay on one row and the 20th starts the next.
TEST_F(AppDrawTest, TheComposerWrapsAtItsWidth) {
  struct Case {
    std::string typed;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrs", {"abcdefghijklmnopqrs"}},
      {"abcdefghijklmnopqrst", {"abcdefghijklmnopqrs", "t"}},
      {"\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d",
       {"\u540d\u524d\u540d\u524d\u540d\u524d\u540d\u524d\u540d", "\u524d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto owned = still_app(rt);
    App& app = *owned;
    app.input_area().composer().insert_str(c.typed);
    Terminal term = bottom_row_terminal(null_fd, 24, 20);
    ASSERT_TRUE(app.draw(term));
    const auto& b = term.previous_buffer();
    uint16_t first = b.area().y;
    while (first < b.area().y + b.area().height && b.at(1, first).symbol != "\u2192") ++first;
    ASSERT_LT(first, b.area().y + b.area().height) << screen(b);
    std::vector<std::string> rows;
    for (uint16_t y = first; y < first + c.rows.size() + 1 && y < b.area().y + b.area().height; ++y) {
      std::string row;
      for (uint16_t x = 3; x < b.area().x + b.area().width;
           x = static_cast<uint16_t>(x + std::max<size_t>(1, dovek_tui::text::display_width(b.at(x, y).symbol))))
        row += b.at(x, y).symbol;
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    // The rows of the text, then the box's empty last row.
    auto want = c.rows;
    want.push_back("");
    EXPECT_EQ(rows, want) << screen(b);
  }
}

// The rename dialog takes six rows of the viewport: its box with the title, a padding row, the
// title being edited with the cursor after it, the message row, a padding row and the box's last
// row; the hint needs a third row inside the padding, which six rows do not leave.
TEST_F(AppDrawTest, TheRenameDialogTakesSixRows) {
  auto owned = still_app(rt);
  App& app = *owned;
  app.overlays().open_dialog(rename::rename_dialog::RenameDialog("s1", "Parser work"));
  EXPECT_EQ(app.target_height(40), 1u + 6 + 2);
  Terminal term = bottom_row_terminal(null_fd, 40, 12);
  ASSERT_TRUE(app.draw(term));
  EXPECT_TRUE(
      dovek_testing::matches_golden("dovek-chat/app/testdata/rename_dialog.txt", screen(term.previous_buffer())));
}

}  // namespace
}  // namespace dovek_chat::app::drawing
