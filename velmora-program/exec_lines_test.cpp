/*
 * Checks the exact bytes of the tool lines for each prior line state, that a failing stream does
 * not disturb the printer's state, and that the executable lookup finds this test binary.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora-program/exec_lines.h"

namespace velmora_program::exec_lines {
namespace {

// Runs `f` against an in-memory stream and returns what it wrote.
template <class F>
std::string written(F f) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  f(out);
  // open_memstream sets the buffer and length on a flush or close, so both are read only after
  // this; the buffer then belongs to the caller and is freed below.
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(ToolLines, Cases) {
  struct Case {
    LineState before;
    std::string expected;
  };
  // Only the two open states add a leading line feed.
  const Case cases[] = {
      {LineState::Nothing, "→ shell: ls\n"},
      {LineState::AnswerOpen, "\n→ shell: ls\n"},
      {LineState::ReasoningOpen, "\n→ shell: ls\n"},
      {LineState::LineEnded, "→ shell: ls\n"},
  };
  for (const auto& c : cases) {
    Printer p{c.before};
    EXPECT_EQ(written([&](std::FILE* f) { write_tool_line(p, f, "shell", "ls"); }), c.expected);
    EXPECT_EQ(p.line, LineState::LineEnded);
  }
  // One printer runs through several calls: the first line closes the open "thinking" text, and
  // the later ones add no blank lines because the state is then LineEnded.
  Printer p{LineState::AnswerOpen};
  EXPECT_EQ(written([&](std::FILE* f) {
              std::fputs("thinking", f);
              write_tool_line(p, f, "shell", "ls");
              write_tool_line(p, f, "read", "a.txt");
              write_status_suffix(p, f, false);
              write_status_suffix(p, f, true);
            }),
            "thinking\n→ shell: ls\n→ read: a.txt\n(failed)\n(ok)\n");
}

TEST(ToolLines, WriteErrorsAreIgnored) {
  // On Linux, writes to this device fail for lack of space, which gives a stream that opens
  // normally but fails when flushed.
  std::FILE* closed = std::fopen("/dev/full", "w");
  ASSERT_NE(closed, nullptr);
  Printer p{LineState::AnswerOpen};
  write_tool_line(p, closed, "shell", "ls");
  write_status_suffix(p, closed, true);
  EXPECT_EQ(p.line, LineState::LineEnded);
  std::fclose(closed);
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto p = exec_lines::current_executable();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->filename(), "velmora_program_tests");
}

}  // namespace
}  // namespace velmora_program::exec_lines
