/*
 * Tests the `/diff` page at two levels. The layout and outcome cases call render and compute_lines
 * directly and look at the resulting lines or cells; the others go through run, on a terminal
 * whose output is captured, with a DiffViewerIo that scripts the keys. The long waits inside those
 * scripts and runners decide which side of the loop finishes first: a sleep of a minute or an hour
 * is meant to lose its race and be dropped, not to be sat through.
 */
#include "dovek-chat/app/git_diff/diff_viewer_host.h"

#include <gtest/gtest.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/git_diff/repo_testing.h"
#include "dovek-tui/custom_terminal/terminal_testing.h"
#include "testing/golden.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::app::git_diff::diff_viewer_host {
namespace {

using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Rect;
using dovek_tui::custom_terminal::input::Key;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::custom_terminal::terminal::Terminal;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

// A stand-in for the transcript's diff renderer: one plain line per text line.
std::vector<Line> plain_lines(std::string_view text) {
  // A final newline ends the last line and adds no empty one: "a\nb\n" gives two lines, "a\n\nb"
  // gives three with a blank in the middle, and empty text gives none.
  std::vector<Line> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(Line::raw(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Reads the cells back as text, one newline per row. Trailing blanks are cut so that expectations
// need not be padded to the width; styles are lost here, which is why colours and modifiers are
// checked on the cells themselves.
std::string screen(const Buffer& b) {
  std::string s;
  for (uint16_t y = b.area().y; y < b.area().y + b.area().height; ++y) {
    std::string row;
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) row += b.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    s += row + "\n";
  }
  return s;
}

// Starts from loading_view to get the key hint, then swaps its lines for numbered ones, so a test
// can tell by the text which part of the page is visible.
DiffView view_of(size_t n) {
  DiffView v = loading_view();
  v.lines.clear();
  for (size_t i = 0; i < n; ++i) v.lines.push_back(Line::raw("line " + std::to_string(i)));
  return v;
}

TEST(DiffViewerHost, FrameLayout) {
  // Of the six rows, the title takes row 0, the hint row 4, and row 5 stays blank, which leaves
  // rows 1 to 3 for lines and so a page size of 3.
  Buffer b(Rect{.x = 0, .y = 0, .width = 64, .height = 6});
  DiffView v = view_of(10);
  v.lines[1].style.bg = dovek_tui::custom_terminal::buffer::Indexed{22};
  render(v, b);  // the first draw compares against a page size of 0
  EXPECT_EQ(screen(b),
            "/ D I F F / / / / / / / / / / / / / / / / / / / / / / / / / / /\n"
            "line 0\n"
            "line 1\n"
            "line 2\n"
            "\u2191/\u2193 scroll   pgup/pgdn page   home/end jump   esc/q quit      0%\n"
            "\n");
  EXPECT_EQ(b.at(63, 2).bg,
            (dovek_tui::custom_terminal::buffer::Color{dovek_tui::custom_terminal::buffer::Indexed{22}}));
  EXPECT_EQ(b.at(0, 0).modifiers, modifier::kBold);
  EXPECT_EQ(v.page_size, 3u);
  // With 10 lines and a page of 3 the last valid scroll is 10 - 3 = 7.
  v.scroll = 100;  // clamped to the last page; the percentage is taken before that
  // Clears the first frame's cells, so that what is found next was put there by the second draw.
  b.reset();
  render(v, b);
  EXPECT_EQ(v.scroll, 7u);
  EXPECT_NE(screen(b).find("line 9\n"), std::string::npos);
  EXPECT_NE(screen(b).find("100%"), std::string::npos);
  // 3 of 7 possible steps is 42.8 percent, and the fraction is dropped.
  v.scroll = 3;
  EXPECT_EQ(scroll_percent(v), 42u);

  // Three rows: the title and the hint, no lines; a short diff reads 100%.
  Buffer small(Rect{.x = 0, .y = 0, .width = 64, .height = 3});
  DiffView s = view_of(2);
  // A page size of 5 set beforehand stands for an earlier, taller draw: two lines fit in it, so
  // there is nothing to scroll and the percentage reads 100.
  s.page_size = 5;
  render(s, small);
  EXPECT_EQ(screen(small).find("line"), std::string::npos);
  EXPECT_NE(screen(small).find("100%"), std::string::npos);
}

// One repository is used for two outcomes: clean with a working runner, then a failure with a
// runner that cannot start git.
TEST(DiffViewerHost, OutcomeLines) {
  dovek_async::Runtime rt(2, 2);
  dovek_testing::TempDir outside;
  git_diff::ProcessGitRunner runner(git_diff_testing::git_env());
  // Uses at(), so an outcome without lines or spans throws and fails the test instead of reading
  // out of bounds.
  auto first = [](const std::vector<Line>& lines) { return lines.at(0).spans.at(0); };
  auto lines = git_diff_testing::await(rt, compute_lines(runner, outside.path(), plain_lines));
  EXPECT_EQ(first(lines).text, "`/diff` - not inside a git repository");
  EXPECT_EQ(first(lines).style.add, modifier::kItalic);

  dovek_testing::TempDir repo;
  git_diff_testing::init_repo(repo.path());
  lines = git_diff_testing::await(rt, compute_lines(runner, repo.path(), plain_lines));
  EXPECT_EQ(first(lines).text, "No changes detected.");

  // No git can be found on this PATH, so the runner reports its start failure; the expected text
  // is the viewer's prefix, then the runner's prefix, then the system's message.
  git_diff::ProcessGitRunner broken(dovek_env::Environment({{"PATH", "/nonexistent"}}, std::nullopt));
  lines = git_diff_testing::await(rt, compute_lines(broken, repo.path(), plain_lines));
  EXPECT_EQ(first(lines).text, "Failed to compute diff: failed to run git: No such file or directory (os error 2)");
}

// Keys after the computation has ended (the first wait outlasts it), then the close key.
struct ScriptedIo final : DiffViewerIo {
  dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override {
    // The call is counted before the sleep, so when this wait is dropped the next call goes
    // straight to the keys. No key has been taken by then, so none is lost with it.
    if (calls++ == 0 && wait_first) co_await dovek_async::sleep_for(std::chrono::seconds(60));
    if (keys.empty()) co_return std::nullopt;
    Key k = keys.front();
    keys.erase(keys.begin());
    co_return k;
  }
  bool handle_key(DiffView& view, const Key& key) override {
    if (key.ch == 'q') return true;
    // Scrolls without a bound; the next render clamps the value to the last page.
    if (key.ch == 'j') ++view.scroll;
    return false;
  }
  bool wait_first = true;
  int calls = 0;
  std::vector<Key> keys;
};

TEST(DiffViewerHost, ShowsTheRepositoryChanges) {
  dovek_testing::TempDir repo;
  git_diff_testing::init_repo(repo.path());
  // Leaves one tracked file modified and one file untracked, so the golden screen covers both
  // kinds of change.
  git_diff_testing::sh(repo.path(), "printf 'one\\nTWO\\n' > a.txt && echo fresh > b.txt");
  dovek_tui::custom_terminal::terminal_testing::Capture io;
  Terminal t = Terminal::fixed(io.out, {.width = 40, .height = 10});
  // The frame is drawn into the viewport area, so it has to be set before run.
  t.set_viewport_area({.x = 0, .y = 0, .width = 40, .height = 10});
  ScriptedIo keys;
  // "j" moves the view by one line before "q" closes it, so the golden screen is a scrolled one.
  keys.keys = {Key{.code = KeyCode::Char, .ch = 'j'}, Key{.code = KeyCode::Char, .ch = 'q'}};
  dovek_async::Runtime rt(2, 2);
  auto runner = std::make_shared<git_diff::ProcessGitRunner>(git_diff_testing::git_env());
  auto r = git_diff_testing::await(rt, run(t, runner, repo.path(), plain_lines, keys));
  ASSERT_TRUE(r);
  // The previous buffer holds the last frame drawn, while the captured output has only the changed
  // cells and escape sequences.
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/diff_view_screen.txt", screen(t.previous_buffer())));
  // This is the escape sequence that hides the cursor.
  EXPECT_NE(io.take().find("\x1b[?25l"), std::string::npos);
}

// A runner that never answers, and notes when its waiting is abandoned.
struct HangingRunner final : git_diff::GitRunner {
  dovek_async::Async<std::expected<git_diff::GitOutput, std::string>> run(git_diff::GitInvocation) override {
    // A local of the coroutine, so its destructor runs when the frame is destroyed at the
    // suspended sleep. It writes through a pointer into the runner, which therefore has to outlive
    // the frame.
    struct Note {
      std::atomic<bool>* flag;
      ~Note() { *flag = true; }
    } note{&abandoned};
    co_await dovek_async::sleep_for(std::chrono::hours(1));
    co_return git_diff::GitOutput{};
  }
  std::atomic<bool> abandoned{false};
};

TEST(DiffViewerHost, ClosingWhileLoadingAbortsTheComputation) {
  dovek_tui::custom_terminal::terminal_testing::Capture io;
  Terminal t = Terminal::fixed(io.out, {.width = 40, .height = 6});
  t.set_viewport_area({.x = 0, .y = 0, .width = 40, .height = 6});
  ScriptedIo keys;
  // The close key is ready at once while the runner sleeps for an hour, so the view closes with
  // its loading page still up.
  keys.wait_first = false;
  keys.keys = {Key{.code = KeyCode::Char, .ch = 'q'}};
  auto runner = std::make_shared<HangingRunner>();
  dovek_async::Runtime rt(2, 2);
  auto r = git_diff_testing::await(rt, run(t, runner, "/", plain_lines, keys));
  ASSERT_TRUE(r);
  EXPECT_NE(screen(t.previous_buffer()).find("Loading diff..."), std::string::npos);
  // The flag may be set from another thread after run has returned, so it is polled. The 30 second
  // bound is far below the runner's hour, so a true flag means an abandoned wait and not a
  // finished one.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return runner->abandoned.load(); }, std::chrono::seconds(30)));
}

// The app's events that come while the view is shown: each one is held back and the view drawn
// again, and on closing they go back to the app in the order they came.
struct HoldingIo final : DiffViewerIo {
  dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override {
    // Sent on the first call only, when the loop is already running, so both events arrive while
    // the view is shown.
    if (calls++ == 0) {
      (void)to_app.send(event::NoticeText{"first"});
      (void)to_app.send(event::NoticeText{"second"});
    }
    // Both events win their races before the close key comes.
    if (held.size() < 2) co_await dovek_async::sleep_for(std::chrono::seconds(60));
    co_return Key{.code = KeyCode::Esc};
  }
  bool handle_key(DiffView&, const Key& key) override { return key.code == KeyCode::Esc; }
  std::optional<dovek_async::Readiness> app_events() override { return app.readiness(); }
  bool hold_app_event() override {
    auto ev = app.try_recv();
    if (!ev) return false;
    held.push_back(std::get<event::NoticeText>(*ev).text);
    return true;
  }
  void replay_held() override {
    // Sends copies and leaves `held` as it is, because the test compares it after closing.
    for (auto& text : held) (void)to_app.send(event::NoticeText{text});
    replayed = true;
  }
  // Has to stay above the two references below, which bind to its halves: members are initialized
  // in the order of declaration.
  std::pair<event::AppEventSender, event::AppEventReceiver> ends = event::channel();
  event::AppEventSender& to_app = ends.first;
  event::AppEventReceiver& app = ends.second;
  int calls = 0;
  std::vector<std::string> held;
  bool replayed = false;
};

TEST(DiffViewerHost, AppEventsWhileShownAreHeldAndReplayedOnClosing) {
  dovek_tui::custom_terminal::terminal_testing::Capture io;
  Terminal t = Terminal::fixed(io.out, {.width = 40, .height = 6});
  t.set_viewport_area({.x = 0, .y = 0, .width = 40, .height = 6});
  HoldingIo events;
  auto runner = std::make_shared<HangingRunner>();
  dovek_async::Runtime rt(2, 2);
  auto r = git_diff_testing::await(rt, run(t, runner, "/", plain_lines, events));
  ASSERT_TRUE(r);
  EXPECT_EQ(events.held, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(events.replayed);
  // After the replay the channel holds the two events in their first order and nothing more, so
  // none was dropped or sent twice.
  for (const char* text : {"first", "second"}) {
    auto ev = events.app.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<event::NoticeText>(*ev).text, text);
  }
  EXPECT_FALSE(events.app.try_recv());
}

}  // namespace
}  // namespace dovek_chat::app::git_diff::diff_viewer_host
