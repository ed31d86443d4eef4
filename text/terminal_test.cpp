#include "text/terminal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace dovek_text {
namespace {

TEST(StripTerminalControls, Sequences) {
  using namespace std::literals;
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text, é 日本\n\tend", "plain text, é 日本\n\tend"},
      {"\x1b[31mred\x1b[0m", "red"},                                        // CSI SGR
      {"a\x1b[2J\x1b[1;1Hb", "ab"},                                         // clear screen, cursor home
      {"\x1b[?25l\x1b[ q", ""},                                             // private mode, intermediate
      {"\x1b]8;;https://evil.example/\x1b\\click\x1b]8;;\x1b\\", "click"},  // OSC 8 hyperlink with ST
      {"\x1b]0;pwned title\x07"
       "after",
       "after"},                   // OSC title with BEL
      {"\x1b]2;t\xc2\x9cx", "x"},  // OSC ended by C1 ST
      {"\x1bPqdata\x1b\\y", "y"},  // DCS
      {"\x1b_apc\x1b\\z", "z"},    // APC
      {"\x1b"
       "7saved\x1b"
       "8",
       "saved"},  // two-byte ESC forms
      {"\x1b(Bx\x1b"
       "c",
       "x"},                 // ESC with intermediate
      {"bare\x1b", "bare"},  // bare ESC at the end
      {"\x1b\x1b[1mx", "x"},
      {"\xc2\x9b"
       "31mC1\xc2\x9b"
       "0m",
       "C1"},  // C1 CSI (U+009B)
      {"\xc2\x9d"
       "0;t\x07"
       "C1 OSC",
       "C1 OSC"},                               // C1 OSC (U+009D)
      {"\xc2\x85x\xc2\x9fy", "xy"},             // other C1, APC without end
      {"\x1b[31", "31"},                        // cut off: introducer only
      {"\x1b]8;;http://x", "8;;http://x"},      // unterminated OSC keeps text
      {"\x1b]a\x1b]b\x1b_c", "abc"},            // unterminated ones after one another
      {"\x1b]a\x07\x1b]b\x1b\\c\x1b]d", "cd"},  // ended ones, then one that is not
      {"\xc2\x9d"
       "a\x1b]b\xc2\x9d"
       "c",
       "abc"},  // C1 and ESC openers without an end
      {"a\rb\x08\x07\x00"
       "c\x7f"
       "d"sv,
       "abcd"},                                        // other C0 and DEL
      {"\xff\xfeok\xe6\x97", "\uFFFD\uFFFDok\uFFFD"},  // ill-formed UTF-8
      {"\x1b\xff", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_controls(c.in), c.out) << testing::PrintToString(c.in);
}

// A text of many control strings that never end keeps every character between their openers.
TEST(StripTerminalControls, ManyUnterminatedControlStrings) {
  std::string in, want;
  for (int i = 0; i < 20'000; ++i) {
    in += i % 2 ? "\x1b]x" : "\xc2\x9dy";
    want += i % 2 ? "x" : "y";
  }
  EXPECT_EQ(strip_terminal_controls(in), want);
}

// Whatever the input, the output is valid UTF-8 without control characters other than LF and TAB.
TEST(UnterminatedControlStart, WhereASequenceIsStillCutOff) {
  struct Case {
    std::string_view in;
    size_t at;
  } cases[] = {
      {"plain", 5},
      {"a\x1b[31mb", 7},  // complete CSI
      {"a\x1b", 1},       // bare ESC at the end
      {"a\x1b[3", 1},     // CSI parameters so far
      {"a\x1b[3\x01"
       "b",
       6},                     // a broken CSI is not waited for
      {"a\x1b]52;c;SGVs", 1},  // OSC without its terminator yet
      {"a\x1b]0;t\x07"
       "b",
       8},                        // OSC ended by BEL
      {"a\x1b]0;t\x1b", 1},       // OSC whose ST is half there
      {"a\x1b]0;t\x1b\\b", 9},    // OSC ended by ST
      {"a\x1b(", 1},              // ESC and an intermediate byte
      {"a\x1b(Bc", 5},            // complete
      {"x\x1b[1mb\x1b]8;;u", 6},  // the first unterminated one counts
  };
  for (const auto& c : cases) EXPECT_EQ(unterminated_control_start(c.in), c.at) << c.in;
}

TEST(StripTerminalControls, OutputIsAlwaysInert) {
  const uint32_t seed = 7;
  RecordProperty("seed", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string_view alphabet[] = {"\x1b",     "[",    "]",    "\\", "\x07", "\xc2\x9b", "\xc2\x9c",
                                       "\xc2\x9d", "\xc2", "\x9b", "P",  "m",    "0",        ";",
                                       "a",        "\n",   "\t",   "\r", "é",    "\xff"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int k = 0; k < 24; ++k) in += alphabet[rng() % std::size(alphabet)];
    std::string out = strip_terminal_controls(in);
    ASSERT_TRUE(is_valid_utf8(out)) << testing::PrintToString(in);
    for (size_t i = 0; i < out.size();) {
      auto d = decode(out, i);
      bool control = d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F);
      ASSERT_TRUE(!control || d.c == '\n' || d.c == '\t') << testing::PrintToString(in);
      i += d.len;
    }
  }
}

std::string filtered(const std::vector<std::string_view>& pieces) {
  TerminalControlFilter f;
  std::string out;
  for (auto piece : pieces) out += f.feed(piece);
  return out + f.finish();
}

std::vector<std::string_view> bytes_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
  return out;
}

// A text in pieces comes out as it would whole: in one piece, cut inside its sequences and
// characters, and one byte at a time.
TEST(AppendControlsEscaped, OneLineThatDrivesNoTerminal) {
  using namespace std::literals;
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"a\nb\r\nc", R"(a\nb\r\nc)"},
      {"tab\there", R"(tab\there)"},
      {"\x1b[2J\x07\x7f", R"(\x1b[2J\x07\x7f)"},
      {"nul\0!"sv, R"(nul\x00!)"},
      // C1 controls (CSI, NEL) byte by byte in their UTF-8 form.
      {"\xc2\x9b"
       "31m\xc2\x85",
       R"(\xc2\x9b31m\xc2\x85)"},
      // The rest as it is: other characters, backslashes, a stray byte.
      {"caf\xc3\xa9 \xc2\xa0 \\n C:\\dir \x9b", "caf\xc3\xa9 \xc2\xa0 \\n C:\\dir \x9b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    append_controls_escaped(out, c.text);
    EXPECT_EQ(out, "kept:" + std::string(c.escaped)) << c.escaped;
  }
}

TEST(TerminalControlFilter, PiecesComeOutAsTheWholeText) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::string_view out;
  } cases[] = {
      {{"plain \x1b[31mred \x1b[0m end"}, "plain red  end"},
      {{"plain \x1b[3", "1mred \x1b", "[0m end"}, "plain red  end"},
      {{"a\x1b]8;;https://evil.example/", "\x1b", "\\click\x1b]8;;\x1b\\"}, "aclick"},
      {{"title \x1b]0;pwned", " still",
        "\x07"
        "after"},
       "title after"},
      {{"\xc2", "\x9b", "31mC1"}, "C1"},
      {{"caf\xc3", "\xa9 \xe6\x97", "\xa5"}, "caf\u00e9 \u65e5"},
      {{"cut off \x1b[31"}, "cut off 31"},
      {{"ends in \x1b]8;;http://x"}, "ends in 8;;http://x"},
      {{"a\x1b", "\x1b[1mx"}, "ax"},
  };
  for (const auto& c : cases) {
    std::string whole;
    for (auto piece : c.pieces) whole += piece;
    SCOPED_TRACE(testing::PrintToString(whole));
    EXPECT_EQ(filtered({whole}), c.out);
    EXPECT_EQ(filtered(c.pieces), c.out);
    EXPECT_EQ(filtered(bytes_of(whole)), c.out);
  }
}

TEST(TerminalControlFilter, AControlStringThatNeverEndsIsNotHeldForEver) {
  TerminalControlFilter f;
  EXPECT_EQ(f.feed("a\x1b]0;"), "a");
  std::string shown;
  const std::string payload(TerminalControlFilter::kMaxHeld, 'x');
  for (size_t i = 0; i < payload.size(); i += 512) shown += f.feed(std::string_view(payload).substr(i, 512));
  shown += f.feed("y");
  EXPECT_EQ(shown, "0;" + payload + "y") << "given up on as cut off: the introducer goes, the text stays";
  EXPECT_EQ(f.feed("z"), "z");
  EXPECT_EQ(f.finish(), "");
}

TEST(TerminalControlFilter, RandomPiecesMatchTheWholeText) {
  const uint32_t seed = 11;
  RecordProperty("seed", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string_view alphabet[] = {"\x1b", "[", "]", "\\", "\x07", "\xc2\x9b", "\xc2\x9c", "\xc2\x9d",
                                       "(",    "m", "0", ";",  "a",    "\n",       "é",        "\xff"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int k = 0; k < 24; ++k) in += alphabet[rng() % std::size(alphabet)];
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < in.size();) {
      size_t n = std::min<size_t>(1 + rng() % 6, in.size() - at);
      pieces.push_back(std::string_view(in).substr(at, n));
      at += n;
    }
    ASSERT_EQ(filtered(pieces), strip_terminal_controls(in)) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace dovek_text
