/*
 * Plays key presses into a fork dialog and checks the result each press returns, the menu it
 * leaves and the notice lines above that menu. One dialog object covers two steps, where to run
 * the fork and whether to trust a new worktree, so what a key does depends on the keys before it.
 * Digits and arrows move the selection; Enter acts on it. The drawing tests render into an
 * in-memory buffer and read its rows back as text.
 */
#include "dovek-chat/app/fork/fork_picker.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_render.h"
#include "dovek-tui/overlay_testing.h"

namespace dovek_chat::app::fork::fork_picker_test {
namespace {

using namespace dovek_chat::app::fork;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::overlay_testing::ch;
using dovek_tui::overlay_testing::key;
using V = std::vector<std::string>;

std::vector<std::string> texts(const std::vector<dovek_tui::custom_terminal::buffer::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    out.push_back(s);
  }
  return out;
}

TEST(ForkPickerDialog, CurrentWorktreeForksWithoutRoot) {
  ForkPicker p("thread-1", "/repo-fork");
  EXPECT_EQ(p.menu().title, "Where should the forked conversation run?");
  EXPECT_TRUE(p.menu().numbered);
  EXPECT_TRUE(p.menu().hint.has_value());
  // Up on the first item stays put instead of wrapping to the last, so the Enter below still picks
  // the current worktree.
  EXPECT_EQ(p.handle_key(key(KeyCode::Up)), ForkPickerResult{Stay{}});
  EXPECT_EQ(p.menu().selected, 0u);
  EXPECT_EQ(p.handle_key(key(KeyCode::Enter)), (ForkPickerResult{Fork{"thread-1", std::nullopt}}));
  // The first step has no notice, even though the dialog already holds the proposed path.
  EXPECT_TRUE(texts(app::fork::fork_notice_lines(p, 40)).empty());
}

TEST(ForkPickerDialog, NewWorktreeConfirmedOrBackedOut) {
  ForkPicker p("thread-1", "/repo-fork");
  EXPECT_EQ(p.handle_key(ch(U'2')), ForkPickerResult{Stay{}});
  // The digit has already moved the selection to index 1, the last item, so Down has nowhere
  // further to go.
  EXPECT_EQ(p.handle_key(key(KeyCode::Down)), ForkPickerResult{Stay{}});
  EXPECT_EQ(p.menu().selected, 1u);
  EXPECT_EQ(p.handle_key(key(KeyCode::Enter)), ForkPickerResult{Stay{}});
  EXPECT_TRUE(p.confirming());
  EXPECT_EQ(p.menu().title, "Trust new Git worktree?");
  EXPECT_EQ(p.menu().items[1].label, "Create and trust worktree");
  // The second step starts on Cancel, so a second Enter in a row does not create a worktree.
  EXPECT_EQ(p.menu().selected, 0u);
  EXPECT_EQ(texts(app::fork::fork_notice_lines(p, 80)),
            (V{"New checkout: /repo-fork", "Dirty changes are not copied."}));
  // Esc goes back to the first menu on item 1; Esc again closes.
  EXPECT_EQ(p.handle_key(key(KeyCode::Esc)), ForkPickerResult{Stay{}});
  EXPECT_FALSE(p.confirming());
  EXPECT_EQ(p.menu().selected, 0u);
  EXPECT_EQ(p.handle_key(ch(U'x')), ForkPickerResult{Stay{}});
  EXPECT_EQ(p.handle_key(key(KeyCode::Esc)), ForkPickerResult{Closed{}});
  ForkPicker q("t", "/wt");
  q.handle_key(ch(U'2'));
  q.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(q.handle_key(key(KeyCode::Enter)), ForkPickerResult{Closed{}});  // Cancel
  ForkPicker r("t", "/wt");
  r.handle_key(ch(U'2'));
  r.handle_key(key(KeyCode::Enter));
  // The digit is needed again because the confirmation step put the selection back on index 0.
  r.handle_key(ch(U'2'));
  EXPECT_EQ(r.handle_key(key(KeyCode::Enter)), (ForkPickerResult{Fork{"t", "/wt"}}));
  EXPECT_EQ(r.handle_key(ch(U'c', dovek_tui::custom_terminal::input::mods::kCtrl)), ForkPickerResult{Closed{}});
}

TEST(ForkPickerDialog, NoticeWrapsAndDraws) {
  ForkPicker p("t", "/a/b");
  p.handle_key(ch(U'2'));
  p.handle_key(key(KeyCode::Enter));
  // Width 0 wraps as width 1 does.
  EXPECT_EQ(texts(app::fork::fork_notice_lines(p, 0)), texts(app::fork::fork_notice_lines(p, 1)));
  // In 14 columns "checkout: /a/b" fits exactly. Filling each row greedily would put "New
  // checkout:" (13 columns) first; the expected break leaves "New" alone instead.
  EXPECT_EQ(texts(app::fork::fork_notice_lines(p, 14)),
            (V{"New", "checkout: /a/b", "Dirty changes", "are not", "copied."}));
  dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 60, .height = 8});
  dovek_tui::overlay_render::render_fork_picker(b.area(), b, app::fork::fork_notice_lines(p, 60), p.menu());
  auto rows = dovek_tui::overlay_testing::rows_of(b);
  EXPECT_EQ(rows[0], "New checkout: /a/b");
  EXPECT_EQ(rows[1], "Dirty changes are not copied.");
  EXPECT_NE(rows[2].find(" Trust new Git worktree? "), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("→ 1. Cancel"), std::string::npos) << rows[3];
}

TEST(ForkPickerDialog, EachStepShowsItsQuestion) {
  struct Case {
    bool confirming;
    std::string question;
    std::string first_item;
  };
  const Case cases[] = {
      {false, " Where should the forked conversation run? ", "→ 1. Use current Git worktree"},
      {true, " Trust new Git worktree? ", "→ 1. Cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    ForkPicker p("t", "/a/b");
    if (c.confirming) {
      p.handle_key(ch(U'2'));
      p.handle_key(key(KeyCode::Enter));
    }
    dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 80, .height = 10});
    const auto notice = app::fork::fork_notice_lines(p, 80);
    dovek_tui::overlay_render::render_fork_picker(b.area(), b, notice, p.menu());
    auto rows = dovek_tui::overlay_testing::rows_of(b);
    // The menu starts right below the notice: row 0 in the first step, where the notice is empty,
    // and row 2 in the second, where it has two lines at this width.
    const size_t top = notice.size();
    EXPECT_NE(rows[top].find(c.question), std::string::npos) << rows[top];
    EXPECT_NE(rows[top + 1].find(c.first_item), std::string::npos) << rows[top + 1];
  }
}

}  // namespace
}  // namespace dovek_chat::app::fork::fork_picker_test
