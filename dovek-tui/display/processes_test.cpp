/*
 * Checks the replacement of control characters and the cut at 240 characters.
 */
#include "dovek-tui/display/processes.h"

#include <gtest/gtest.h>

namespace dovek_tui::display::processes {
namespace {

// The bytes c2 9b encode the single control character U+009B and give one space, not two. Each "é"
// is two bytes, so 240 of them end at byte 480.
TEST(SanitizeProcessText, ControlsAndLength) {
  std::string a240(240, 'a');
  std::string e241;
  for (int i = 0; i < 241; ++i) e241 += "é";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ls -la", "ls -la"},
      {"a\tb\rc\x1b[31md\x7f\xc2\x9b"
       "e\nf",
       "a b c [31md  e f"},
      {a240, a240},
      {a240 + "b", a240 + "…"},
      {e241, e241.substr(0, 480) + "…"},  // cut after 240 characters, never inside one
      {std::string("a\0b", 3), "a b"},
      {"\xff"
       "x",
       "\uFFFDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_process_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dovek_tui::display::processes
