/*
 * The tests feed a tool call's start and end to an App as turn events, hand the conversation the
 * whole text before or after the end, and read back what the transcript view holds for the call.
 * The terminal writes to a null output, so only the App's state is checked. After finalize, the
 * view's replacement entries and the committed transcript lines are compared separately, because
 * the whole text may appear only in the first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-tui/wire_events_testing.h"
#include "formats/json_value.h"

namespace dovek_chat::app::turn {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_tui::wire_events_testing::wire_event;

// The plain text, with styles left out and a newline after each line, so that tests can search it.
std::string text_of(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    for (const auto& s : l.spans) out += s.text;
    out += "\n";
  }
  return out;
}

struct WholeResultTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  // Must stay above `term`, which is built on its descriptor.
  hosting::testing_host::NullOutput null_fd;
  Terminal term = Terminal::fixed(null_fd.fd, {.width = 80, .height = 20});
  std::unique_ptr<App> app;

  WholeResultTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  }
  ~WholeResultTest() override { app.reset(); }

  // A failed ASSERT_TRUE returns from this helper only; the test that called it goes on.
  void feed(v1::TurnEvent e) {
    ASSERT_TRUE(
        app->handle_turn_app_event(event::TurnEvent{"t1", std::make_shared<const v1::TurnEvent>(std::move(e))}, term));
  }
  void start_call(const std::string& id) {
    feed(wire_event(v1::ToolCallStart{.call_id = id,
                                      .name = "read_file",
                                      .arguments_json = R"({"path":"notes.txt"})",
                                      .surface = v1::ToolSurface::None}));
  }
  // The content is the same two lines either way; `truncated` alone tells whether more text is to
  // be expected.
  void end_call(const std::string& id, bool truncated) {
    feed(wire_event(v1::ToolCallEnd{.call_id = id,
                                    .name = "read_file",
                                    .success = false,
                                    .content = "first\nsecond\n",
                                    .truncated = truncated,
                                    .ui_hidden_suffix_lines = 0}));
  }
  // The transcript view's text of the call's cell; empty without an entry.
  std::string shown() const {
    const auto& e = app->conversation().pager_replacements().entries();
    return e.empty() ? std::string() : text_of(e.back().lines);
  }
};

TEST_F(WholeResultTest, TheWholeTextTakesTheShortenedCellsPlace) {
  struct Case {
    const char* name;
    bool truncated;
    bool early;  // the whole text comes while the call is still in the tail
    std::string call;
    bool replaced;
  };
  const Case cases[] = {
      {"after the cell", true, false, "c1", true},
      {"before the cell", true, true, "c1", true},
      {"another call", true, false, "c2", false},
      {"whole already", false, false, "c1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // shown() reads the last entry, so one left by the previous case could pass for this case's
    // result.
    app->conversation().pager_replacements().clear();
    app->start_turn();
    start_call("c1");
    // The call is still open at this point, so its text has to be held until end_call creates the
    // entry. A text for "c2" matches neither an open call nor an entry and must change nothing.
    if (c.early) app->conversation().whole_tool_result(c.call, "first\nsecond\nthird, only in the whole text\n");
    end_call("c1", c.truncated);
    if (!c.early) app->conversation().whole_tool_result(c.call, "first\nsecond\nthird, only in the whole text\n");
    ASSERT_TRUE(app->turn_parts().ending.finalize(term, TurnEnd{}));
    EXPECT_EQ(shown().find("third, only in the whole text") != std::string::npos, c.replaced) << shown();
    // The text scrolled into the terminal is not changed.
    EXPECT_EQ(text_of(app->conversation().transcript().lines).find("third"), std::string::npos);
  }
}

// The first text redraws the cell and ends the entry's wait, so "two" finds no entry waiting for
// c1 and the cell keeps "one".
TEST_F(WholeResultTest, AWholeTextIsUsedOnce) {
  app->start_turn();
  start_call("c1");
  end_call("c1", true);
  ASSERT_TRUE(app->turn_parts().ending.finalize(term, TurnEnd{}));
  app->conversation().whole_tool_result("c1", "one\n");
  const auto first = shown();
  app->conversation().whole_tool_result("c1", "two\n");
  EXPECT_EQ(shown(), first);
  EXPECT_NE(first.find("one"), std::string::npos) << first;
}

}  // namespace
}  // namespace dovek_chat::app::turn
