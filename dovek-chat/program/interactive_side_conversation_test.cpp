// Side conversations of the chat in a real terminal against the scripted daemon.

#include <gtest/gtest.h>

#include <string>

#include "dovek-chat/program/interactive_testing.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat {
namespace {

using namespace testing_chat;

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr std::string_view kSideFooter = "Side from main thread \u00b7 Ctrl+/ to switch \u00b7 Ctrl+C to close";

TEST_F(ChatInTerminal, BtwAsksInASideThreadAndClosingItBringsBackTheMainView) {
  start(
      "side\n"
      "turn\n  text main answer\\n\n"
      "turn\n  text side answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  submit("/btw what is this");
  // The side thread is opened beside the main one, attached, and asked the question.
  ASSERT_TRUE(requested("thread_side_open thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(requested("thread_resume side-session-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(requested("turn_start what is this on side-thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for(kSideFooter)) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("main idle")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("main answer"), std::string::npos) << tmux->screen();

  // Ctrl+/ (sent as Ctrl-_) shows the main conversation again; the side one stays open.
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("side answer"), std::string::npos) << tmux->screen();
  EXPECT_EQ(tmux->screen().find(kSideFooter), std::string::npos) << tmux->screen();
  tmux->keys("half typed");
  ASSERT_TRUE(tmux->wait_for("half typed")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("half typed"), std::string::npos) << tmux->screen();

  // Ctrl+C on the side's empty composer closes it on the server and goes back with the draft.
  tmux->key("C-c");
  ASSERT_TRUE(requested("thread_side_close thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("half typed")) << tmux->screen();
  const auto screen = tmux->screen();
  EXPECT_EQ(screen.find("side answer"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(kSideFooter), std::string::npos) << screen;
  EXPECT_EQ(count(screen, "→ first question"), 1u) << screen;
}

TEST_F(ChatInTerminal, ASecondBtwAsksInTheOpenSideConversation) {
  start(
      "side\n"
      "turn\n  text main answer\\n\n"
      "turn\n  text first side answer\\n\n"
      "turn\n  text second side answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // Before anything was said the server opens no side conversation: the question stays.
  submit("/btw too early");
  ASSERT_TRUE(tmux->wait_for("Send a message before opening a side conversation")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("/btw too early")) << tmux->screen();
  tmux->key("C-u");
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("/btw one");
  ASSERT_TRUE(tmux->wait_for("first side answer")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("/btw two");
  ASSERT_TRUE(requested("turn_start two on side-thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("second side answer")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("first side answer"), std::string::npos) << tmux->screen();
  EXPECT_EQ(count(dovek_testing::read_file(requests), "thread_side_open"), 2u) << dovek_testing::read_file(requests);
  // No side conversation opens inside one.
  submit("/btw deeper");
  ASSERT_TRUE(tmux->wait_for("Nested side conversations are unavailable; switch to main first")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("/btw deeper")) << tmux->screen();
  EXPECT_EQ(count(dovek_testing::read_file(requests), "thread_side_open"), 2u) << dovek_testing::read_file(requests);
}

TEST_F(ChatInTerminal, TheMainTurnGoesOnWhileTheSideConversationIsShown) {
  start(
      "side\n"
      "turn\n  text main answer\\n\n"
      "turn\n  text side answer\\n\n"
      "turn\n  text main going\\n\n  delay 3000\n  text main done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("/btw what is this");
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("long work");
  ASSERT_TRUE(tmux->wait_for("main going")) << tmux->screen();
  // Switched away mid-turn: the side footer follows the main turn to its end.
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("main running")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("main idle")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("main done"), std::string::npos) << tmux->screen();
  // What the main turn said meanwhile is there once the main view is back, closed once.
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main done")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  const auto screen = tmux->screen();
  EXPECT_EQ(count(screen, "main going"), 1u) << screen;
  EXPECT_LT(screen.find("main going"), screen.find("main done")) << screen;
  EXPECT_EQ(count(screen, "─ Worked for "), 2u) << screen;
  EXPECT_EQ(screen.find("side answer"), std::string::npos) << screen;
}

}  // namespace
}  // namespace velmora::cmd::chat
