#include "testing/fake_daemon.h"

#include <gtest/gtest.h>

namespace dovek_testing::fake_daemon {
namespace {

TEST(FakeDaemonScript, ReadsTurnsAndTheirSteps) {
  auto parsed = parse(
      "# a comment\n"
      "version 9.9.9\n"
      "resume-error gone\n"
      "turn\n"
      "  rate 500\n"
      "  repeat 3 chunk\\n\n"
      "  approval a1 rm -rf build\n"
      "  fail 1 sign in\n"
      "turn\n"
      "  text \\x41\\\\\n"
      "  drop\n"
      "  detach Desktop\n"
      "  hold main\n");
  ASSERT_TRUE(parsed.script) << parsed.error;
  const auto& s = *parsed.script;
  EXPECT_EQ(s.version, "9.9.9");
  EXPECT_EQ(s.resume_error, "gone");
  ASSERT_EQ(s.turns.size(), 2u);
  ASSERT_EQ(s.turns[0].steps.size(), 4u);
  EXPECT_EQ(s.turns[0].steps[1].kind, Step::Kind::Repeat);
  EXPECT_EQ(s.turns[0].steps[1].count, 3u);
  EXPECT_EQ(s.turns[0].steps[1].text, "chunk\n");
  EXPECT_EQ(s.turns[0].steps[2].id, "a1");
  EXPECT_EQ(s.turns[0].steps[2].text, "rm -rf build");
  EXPECT_EQ(s.turns[0].steps[3].count, 1u);
  EXPECT_EQ(s.turns[1].steps[0].text, "A\\");
  EXPECT_EQ(s.turns[1].steps[1].kind, Step::Kind::Drop);
  EXPECT_EQ(s.turns[1].steps[2].kind, Step::Kind::Detach);
  EXPECT_EQ(s.turns[1].steps[2].text, "Desktop");
  EXPECT_EQ(s.turns[1].steps[3].kind, Step::Kind::Hold);
  EXPECT_EQ(s.turns[1].steps[3].text, "main");
}

TEST(FakeDaemonScript, ReadsTheHistoryAndTheShellListError) {
  auto parsed = parse(
      "history first\\n\n"
      "history second\n"
      "history-piece 5\n"
      "shell-list-error no shells here\n");
  ASSERT_TRUE(parsed.script) << parsed.error;
  EXPECT_EQ(parsed.script->history, (std::vector<std::string>{"first\n", "second"}));
  EXPECT_EQ(parsed.script->history_piece, 5u);
  EXPECT_EQ(parsed.script->shell_list_error, "no shells here");
  EXPECT_EQ(parse("history-piece many\n").error, "line 1: not a number: many");
}

TEST(FakeDaemonScript, NamesTheLineItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"text early\n", "line 1: a step before the first turn"},
      {"turn\n  repeat x y\n", "line 2: not a number: x"},
      {"turn\n  rate 0\n", "line 2: a rate of 0"},
      {"turn\n  approval\n", "line 2: an id is needed"},
      {"turn\n  hold\n", "line 2: hold <name>"},
      {"turn\n\n  wobble\n", "line 3: unknown step wobble"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse(text);
    EXPECT_FALSE(parsed.script) << text;
    EXPECT_EQ(parsed.error, error) << text;
  }
}

}  // namespace
}  // namespace dovek_testing::fake_daemon
