// A turn another client starts in the shown session, in a real terminal against the scripted
// daemon: it waits while the chat's own turn runs, then is shown with its cause and followed to
// its end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "dovek-chat/program/interactive_testing.h"
#include "testing/wait_until.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ChatInTerminal, AnotherClientsTurnIsShownWithItsCauseAfterTheOwnTurn) {
  start("turn\n  text Own answer.\\n\n  foreign Please look at the logs\n  text Own answer ends.\\n\n");
  auto settles = [&](auto ready) {
    return dovek_testing::wait_until([&] { return ready(tmux->screen()); }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(50));
  };
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("check the build");
  ASSERT_TRUE(tmux->wait_for("Own answer ends.")) << tmux->screen();
  // The other client's message and its answer come after the own turn's, each turn closed.
  ASSERT_TRUE(tmux->wait_for("Please look at the logs\n")) << tmux->screen();
  auto screen = tmux->screen();
  const auto own_end = screen.find("Own answer ends.");
  const auto cause = screen.find("Please look at the logs");
  ASSERT_NE(own_end, std::string::npos) << screen;
  EXPECT_LT(own_end, cause) << screen;
  // Its reply follows the shown message, and the turn is closed like an own one.
  EXPECT_TRUE(settles([&](const std::string& s) {
    const auto shown = s.find("Please look at the logs");
    return shown != std::string::npos && s.find("Please look at the logs", shown + 1) != std::string::npos &&
           count(s, "─ Worked for ") == 2;
  })) << tmux->screen();
  // Followed to its end: the composer takes input again.
  tmux->keys("next");
  EXPECT_TRUE(tmux->wait_for("next")) << tmux->screen();
}

}  // namespace
}  // namespace dovek_chat::program
