/*
 * Checks the text each cause is shown with, and that only a user message leaves an anchor to go
 * back to. The first test compares cause_lines with a table, without needing an App; the second
 * drives show_cause through a real App whose terminal writes to /dev/null.
 */
#include "dovek-chat/app/watch/watch_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-tui/style.h"
#include "dovek-tui/tail.h"

namespace dovek_chat::app::watch {
namespace {

namespace c = dovek_chat::app::event::cause;

using hosting::testing_host::text_of;

// Keeps only the text of each line, so comparisons through it say nothing about style.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(text_of(l));
  return out;
}

TEST(WatchCause, EachCauseShowsItsLines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    event::TurnCause cause;
    V lines;
  };
  // The sizes sit at the edges of the integer division by 1024: 2047 gives 1, 1023 gives 0, and 1
  // << 20 gives 1024, still shown in KB.
  const c::UserMessage message{
      "look at this",
      {{"a.png", "image/png", 2047}, {"b.txt", "text/plain", 1023}, {"c.bin", "application/octet-stream", 1 << 20}}};
  // The submitted lines come from the same renderer cause_lines uses, so this test fixes their
  // place before the attachments and not their layout.
  auto shown = texts(dovek_tui::tail::user_submit_lines_with_skill_mentions("look at this", {}));
  shown.insert(shown.end(), {"  \u2022 [a.png] (image/png, 1 KB)", "  \u2022 [b.txt] (text/plain, 0 KB)",
                             "  \u2022 [c.bin] (application/octet-stream, 1024 KB)"});
  // In the peer case the sixteen-character session id is shown by its first eight, and the line
  // break in the body starts a new line.
  const Case cases[] = {
      {"user message", message, shown},
      {"peer",
       c::Peer{"0123456789abcdef", "first\nsecond", c::PeerKind::Result},
       {"peer 01234567 \u00b7 result", "first", "second"}},
      {"goal", c::Goal{}, {"goal continuation"}},
      {"megaplan", c::CloudTaskResult{"t", c::CloudKind::Megaplan}, {"megaplan"}},
      {"megareview", c::CloudTaskResult{"t", c::CloudKind::Megareview}, {"megareview"}},
      {"cloud task", c::CloudTaskResult{"t", c::CloudKind::CloudTask}, {"cloud_task"}},
      {"automation",
       c::Automation{"nightly", "run the tests"},
       {text_of(dovek_tui::style::scheduled_automation_line("nightly", "run the tests"))}},
      {"shell command", c::ShellCommand{"ls"}, {}},
      {"unknown", c::Unknown{}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(texts(cause_lines(k.cause)), k.lines) << k.name;
  const auto lines = cause_lines(message);
  // The last line is the one for c.bin; its dimming needs a check of its own because texts drops
  // styles.
  EXPECT_TRUE(lines.back().spans.front().style.add & dovek_tui::custom_terminal::buffer::modifier::kDim);
}

TEST(WatchCause, AUserMessageIsAnchoredAndOtherCausesAreNot) {
  dovek_async::Runtime rt{1, 1};
  const int null_fd = ::open("/dev/null", O_WRONLY);
  {
    // The inner scope destroys the App and the terminal before the descriptor is closed.
    auto term = dovek_tui::custom_terminal::terminal::Terminal::fixed(null_fd, {.width = 60, .height = 20});
    auto [tx, rx] = event::channel();
    App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
    // Goal commits a line and Unknown commits none; neither may add an earlier message.
    ASSERT_TRUE(show_cause(app, app.conversation(), term, c::Goal{}));
    ASSERT_TRUE(show_cause(app, app.conversation(), term, c::Unknown{}));
    EXPECT_TRUE(app.conversation().earlier_messages().empty());
    const size_t before = app.conversation().transcript().lines.size();
    ASSERT_TRUE(show_cause(app, app.conversation(), term, c::UserMessage{"from the phone", {}}, "m-1"));
    ASSERT_EQ(app.conversation().earlier_messages().size(), 1u);
    const auto& m = app.conversation().earlier_messages().front();
    EXPECT_EQ(m.text, "from the phone");
    EXPECT_EQ(m.id, "m-1");
    // The anchor may lie past `before`, so only a lower bound is checked; the last expectation
    // makes sure it does not land on a blank line.
    EXPECT_GE(m.start, before);
    EXPECT_EQ(m.end, app.conversation().transcript().lines.size());
    EXPECT_FALSE(app.conversation().transcript().lines[m.start].spans.empty());
  }
  ::close(null_fd);
}

}  // namespace
}  // namespace dovek_chat::app::watch
