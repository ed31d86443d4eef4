#include "dovek-tui/custom_terminal/input.h"

#include <gtest/gtest.h>

namespace dovek_tui::custom_terminal::input {
namespace {

Key k(KeyCode code, uint8_t m = 0) { return Key{.code = code, .ch = 0, .number = 0, .modifiers = m}; }
Key ch(char32_t c, uint8_t m = 0) { return Key{.code = KeyCode::Char, .ch = c, .number = 0, .modifiers = m}; }

TEST(Parser, Events) {
  struct Case {
    std::string bytes;
    std::vector<Event> want;
  } cases[] = {
      {"a\xc3\xa9", {ch('a'), ch(U'é')}},
      {"\r\t\x7f\x03", {k(KeyCode::Enter), k(KeyCode::Tab), k(KeyCode::Backspace), ch('c', mods::kCtrl)}},
      {"\x1b[27u\x1b[13;2u\x1b[97;5u", {k(KeyCode::Esc), k(KeyCode::Enter, mods::kShift), ch('a', mods::kCtrl)}},
      {"\x1b[A\x1b[1;3D\x1b[3~\x1b[5;5~\x1bOP\x1b[15~",
       {k(KeyCode::Up), k(KeyCode::Left, mods::kAlt), k(KeyCode::Delete), k(KeyCode::PageUp, mods::kCtrl),
        Key{.code = KeyCode::F, .ch = 0, .number = 1, .modifiers = 0},
        Key{.code = KeyCode::F, .ch = 0, .number = 5, .modifiers = 0}}},
      {"\x1b[I\x1b[O", {FocusGained{}, FocusLost{}}},
      {"\x1b[12;40R", {CursorPosition{.column = 39, .row = 11}}},
      {"\x1b[200~line\r\n\x1b[31mx\x1b[201~z", {Paste{.text = "line\r\n\x1b[31mx"}, ch('z')}},
      {"\x1bx", {ch('x', mods::kAlt)}},
      {"\x1f\x1c", {ch('7', mods::kCtrl), ch('4', mods::kCtrl)}},
      // Enter sends a carriage return in raw mode; a line feed is Ctrl-J, with Alt after an ESC.
      {"\n\x1b\n\r", {ch('j', mods::kCtrl), ch('j', mods::kCtrl | mods::kAlt), k(KeyCode::Enter)}},
  };
  for (const auto& c : cases) {
    Parser p;
    EXPECT_EQ(p.feed(c.bytes), c.want) << c.bytes;
    EXPECT_FALSE(p.pending()) << c.bytes;
  }
}

TEST(Parser, SplitReadsAndALoneEscape) {
  Parser p;
  EXPECT_TRUE(p.feed("\x1b[1").empty());
  EXPECT_TRUE(p.feed("2;3").empty());
  EXPECT_EQ(p.feed("R"), (std::vector<Event>{CursorPosition{.column = 2, .row = 11}}));
  EXPECT_TRUE(p.feed("\x1b[200~ab\x1b[2").empty());
  EXPECT_EQ(p.feed("01~"), std::vector<Event>{Paste{.text = "ab"}});
  EXPECT_TRUE(p.feed("\xe4\xb8").empty());
  EXPECT_EQ(p.feed("\xad"), std::vector<Event>{ch(U'中')});
  EXPECT_TRUE(p.feed("\x1b").empty());
  EXPECT_TRUE(p.pending());
  EXPECT_EQ(p.flush_pending(), std::vector<Event>{k(KeyCode::Esc)});
}

// Bytes of a paste that are not UTF-8 come as U+FFFD, one for each broken sequence; a NUL and a
// character split across reads stay as they are.
TEST(Parser, APasteIsText) {
  struct Case {
    std::vector<std::string> reads;
    std::string want;
  } cases[] = {
      {{"\x1b[200~a\xff\xfe"
        "b\x1b[201~"},
       "a\uFFFD\uFFFDb"},
      {{"\x1b[200~\xe4\xb8x\xc3\x1b[201~"}, "\uFFFDx\uFFFD"},
      {{"\x1b[200~a",
        std::string("\0"
                    "b\xe4",
                    3),
        "\xb8\xad\xed\xa0\x80\x1b[201~"},
       std::string("a\0"
                   "b\u4e2d\uFFFD\uFFFD\uFFFD",
                   15)},
  };
  for (const auto& c : cases) {
    Parser p;
    std::vector<Event> got;
    for (const auto& r : c.reads) {
      auto more = p.feed(r);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, std::vector<Event>{Paste{.text = c.want}}) << c.reads[0];
    EXPECT_FALSE(p.pending());
  }
}

// A paste whose end marker never comes holds the parser until the reader gives it up; what came
// is then one paste (keys in it are text, never typed), and the bytes after it are keys again.
TEST(Parser, APasteWithoutItsEndIsGivenUpAsThePasteOfWhatCame) {
  struct Case {
    std::vector<std::string> reads;
    std::string want;
  } cases[] = {
      {{"\x1b[200~ab\r\ncd"}, "ab\r\ncd"},
      {{"\x1b[200~ab", "\x1b[20"}, "ab\x1b[20"},
      {{"\x1b[200~a\xff", "\x1b[A\x03"}, "a\uFFFD\x1b[A\x03"},
      {{"\x1b[200~"}, ""},
  };
  for (const auto& c : cases) {
    Parser p;
    for (const auto& r : c.reads) EXPECT_TRUE(p.feed(r).empty()) << c.reads[0];
    EXPECT_TRUE(p.in_paste()) << c.reads[0];
    // Not an escape sequence waiting for its end: a short wait for the rest of one does not cut it.
    EXPECT_FALSE(p.pending()) << c.reads[0];
    EXPECT_EQ(p.flush_pending(), std::vector<Event>{Paste{.text = c.want}}) << c.reads[0];
    EXPECT_FALSE(p.in_paste()) << c.reads[0];
    EXPECT_EQ(p.feed("\rx"), (std::vector<Event>{k(KeyCode::Enter), ch('x')})) << c.reads[0];
  }
}

// A key number that is no Unicode scalar value types nothing: it would be ill-formed UTF-8.
TEST(Parser, AKeyThatIsNoCharacterTypesNothing) {
  Parser p;
  EXPECT_EQ(p.feed("\x1b[55296u\x1b[57343;2u\x1b[1114112u\x1b[4294967295u\x1b[1114111u\x1b[97u"),
            (std::vector<Event>{ch(U'\U0010FFFF'), ch('a')}));
}

// A keyboard report whose key number is a control character is the key that control stands for,
// with the report's modifiers added; a C1 control, reported or typed, is no key.
TEST(Parser, AReportedControlCharacterIsItsKeyNeverText) {
  struct Case {
    std::string bytes;
    std::vector<Event> want;
  } cases[] = {
      {"\x1b[1u\x1b[26;3u\x1b[0u", {ch('a', mods::kCtrl), ch('z', mods::kCtrl | mods::kAlt), ch(' ', mods::kCtrl)}},
      {"\x1b[10u\x1b[10;2u\x1b[9;5u\x1b[9;2u",
       {ch('j', mods::kCtrl), ch('j', mods::kCtrl | mods::kShift), k(KeyCode::Tab, mods::kCtrl),
        k(KeyCode::BackTab, mods::kShift)}},
      {"\x1b[8;3u\x1b[127u\x1b[27;5u",
       {k(KeyCode::Backspace, mods::kAlt), k(KeyCode::Backspace), k(KeyCode::Esc, mods::kCtrl)}},
      {"\x1b[28;5u\x1b[31u", {ch('4', mods::kCtrl), ch('7', mods::kCtrl)}},
      {"\x1b[128u\x1b[155;2u\x1b[159ux\xc2\x9b\xc2\x80y\x1b\xc2\x85", {ch('x'), ch('y')}},
      {"\x1b[160u\x1b[127;5u", {ch(U'\u00A0'), k(KeyCode::Backspace, mods::kCtrl)}},
  };
  for (const auto& c : cases) {
    Parser p;
    EXPECT_EQ(p.feed(c.bytes), c.want) << c.bytes;
    EXPECT_FALSE(p.pending()) << c.bytes;
  }
  // Split across reads, and given up after an Esc.
  Parser p;
  EXPECT_TRUE(p.feed("\xc2").empty());
  EXPECT_TRUE(p.feed("\x9f").empty());
  EXPECT_FALSE(p.pending());
  EXPECT_TRUE(p.feed("\x1b[1;5").empty());
  EXPECT_EQ(p.feed("u"), std::vector<Event>{ch('a', mods::kCtrl)});
}

// An escape sequence that never ends, read a little at a time: past any length a terminal sends
// it is given up as a flush gives it up (Esc, then the rest typed), and keys after it still come.
TEST(Parser, AnEscapeSequenceThatNeverEndsIsGivenUp) {
  Parser p;
  std::vector<Event> got = p.feed("\x1b[");
  for (int n = 0; n < 10'000; ++n) {
    auto more = p.feed("1;");
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_FALSE(p.pending());
  ASSERT_EQ(got.size(), 2u + 20'000u);
  EXPECT_EQ(got[0], Event(k(KeyCode::Esc)));
  EXPECT_EQ(got[1], Event(ch('[')));
  EXPECT_EQ(got[2], Event(ch('1')));
  EXPECT_EQ(got.back(), Event(ch(';')));
  EXPECT_EQ(p.feed("\x1b[A"), std::vector<Event>{k(KeyCode::Up)});
}

Key f(uint8_t n, uint8_t m = 0) { return Key{.code = KeyCode::F, .ch = 0, .number = n, .modifiers = m}; }

// The three-byte ESC O forms are the arrows, Home, End and F1 to F4; another final after ESC O is
// no key (never a focus change, never Ctrl-Space).
TEST(Parser, TheEscOFormsAreTheirKeys) {
  Parser p;
  EXPECT_EQ(p.feed("\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF\x1bOP\x1bOQ\x1bOR\x1bOS"),
            (std::vector<Event>{k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left), k(KeyCode::Home),
                                k(KeyCode::End), f(1), f(2), f(3), f(4)}));
  EXPECT_EQ(p.feed("\x1bOI\x1bOO\x1bOu\x1bOZx"), std::vector<Event>{ch('x')});
  EXPECT_FALSE(p.pending());
}

// With the disambiguating flag the keypad's keys come by numbers of the protocol's own, as do F13
// and up: they are the keys they stand for, and the lock, media and modifier keys type nothing,
// where each of them typed a private-use character.
TEST(Parser, KeypadAndProtocolKeyNumbersAreTheirKeys) {
  struct Case {
    std::string bytes;
    std::vector<Event> want;
  } cases[] = {
      {"\x1b[57399u\x1b[57408u\x1b[57409u\x1b[57410u\x1b[57411u\x1b[57412u\x1b[57413u\x1b[57415u\x1b[57416u",
       {ch('0'), ch('9'), ch('.'), ch('/'), ch('*'), ch('-'), ch('+'), ch('='), ch(',')}},
      {"\x1b[57414u\x1b[57414;5u", {k(KeyCode::Enter), k(KeyCode::Enter, mods::kCtrl)}},
      {"\x1b[57417u\x1b[57418u\x1b[57419u\x1b[57420u\x1b[57421u\x1b[57422u\x1b[57423u\x1b[57424u\x1b[57425u"
       "\x1b[57426;2u",
       {k(KeyCode::Left), k(KeyCode::Right), k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::PageUp), k(KeyCode::PageDown),
        k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Insert), k(KeyCode::Delete, mods::kShift)}},
      {"\x1b[57376u\x1b[57398;3u", {f(13), f(35, mods::kAlt)}},
      {"\x1b[57344u\x1b[57358u\x1b[57427u\x1b[57428u\x1b[57441;2u\x1b[57454ux\x1b[57455u", {ch('x'), ch(U'\uE06F')}},
  };
  for (const auto& c : cases) {
    Parser p;
    EXPECT_EQ(p.feed(c.bytes), c.want) << c.bytes;
    EXPECT_FALSE(p.pending()) << c.bytes;
  }
}

// Every form gives the same events when its bytes come one read at a time.
TEST(Parser, EveryFormSplitAtEveryByte) {
  const std::string all =
      "a\xc3\xa9\xe4\xb8\xad\x1b[A\x1b[1;5C\x1bOR\x1b[15;2~\x1b[97;5u\x1b[57414u\x1b[I\x1b[O\x1b[3;7R"
      "\x1b[200~p\x1b[20q\xff\x1b[201~\x1bx\x1b\xc3\xa9\x1b[Z\r";
  Parser whole;
  const auto want = whole.feed(all);
  ASSERT_EQ(want.size(), 17u);
  Parser p;
  std::vector<Event> got;
  for (char c : all) {
    auto more = p.feed(std::string_view(&c, 1));
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.in_paste());
}

// A byte that cannot end an escape sequence gives the unfinished one up (as a flush would) and is
// then read for itself: a Ctrl-C or the start of the next sequence is never swallowed as its end.
TEST(Parser, AByteThatCannotEndASequenceIsReadForItself) {
  struct Case {
    std::string bytes;
    std::vector<Event> want;
  } cases[] = {
      {"\x1b[1\x03", {k(KeyCode::Esc), ch('['), ch('1'), ch('c', mods::kCtrl)}},
      {"\x1b[1;\x1b[A", {k(KeyCode::Esc), ch('['), ch('1'), ch(';'), k(KeyCode::Up)}},
      {"\x1b[\xc3\xa9x", {k(KeyCode::Esc), ch('['), ch(U'é'), ch('x')}},
      {"\x1b[2\r", {k(KeyCode::Esc), ch('['), ch('2'), k(KeyCode::Enter)}},
      {"\x1bO\x1b[B", {ch('O', mods::kAlt), k(KeyCode::Down)}},
      {"\x1bO\r", {ch('O', mods::kAlt), k(KeyCode::Enter)}},
  };
  for (const auto& c : cases) {
    Parser p;
    EXPECT_EQ(p.feed(c.bytes), c.want) << c.bytes;
    EXPECT_FALSE(p.pending()) << c.bytes;
    // The same one byte at a time.
    Parser q;
    std::vector<Event> got;
    for (char b : c.bytes) {
      auto more = q.feed(std::string_view(&b, 1));
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, c.want) << c.bytes;
  }
}

// Two ESCs: before a sequence they are the key of the sequence with Alt (as terminals that send
// Alt as ESC write Alt with an arrow); otherwise each is an Esc of its own, never one Alt-Esc.
TEST(Parser, TwoEscapes) {
  struct Case {
    std::string bytes;
    std::vector<Event> want;
  } cases[] = {
      {"\x1b\x1b[A\x1b\x1bOB\x1b\x1b[1;5C",
       {k(KeyCode::Up, mods::kAlt), k(KeyCode::Down, mods::kAlt), k(KeyCode::Right, mods::kCtrl | mods::kAlt)}},
      {"\x1b\x1bx\x1b\x1b\x1b",
       {k(KeyCode::Esc), ch('x', mods::kAlt), k(KeyCode::Esc), k(KeyCode::Esc), k(KeyCode::Esc)}},
      {"\x1b\x1b[200~hi\x1b[201~\x1b\x1b[I", {Paste{.text = "hi"}, FocusGained{}}},
      {"\x1b\x1b[1\r", {k(KeyCode::Esc), k(KeyCode::Esc), ch('['), ch('1'), k(KeyCode::Enter)}},
      {"\x1b\x1b", {k(KeyCode::Esc), k(KeyCode::Esc)}},
      {"\x1b\x1b[", {k(KeyCode::Esc), k(KeyCode::Esc), ch('[')}},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      Parser p;
      std::vector<Event> got;
      if (bytewise) {
        for (char b : c.bytes) {
          auto more = p.feed(std::string_view(&b, 1));
          got.insert(got.end(), more.begin(), more.end());
        }
      } else {
        got = p.feed(c.bytes);
      }
      auto rest = p.flush_pending();
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, c.want) << c.bytes << (bytewise ? " byte by byte" : "");
      EXPECT_FALSE(p.pending());
    }
  }
}

// The Linux console sends F1 to F5 as ESC [ [ A to ESC [ [ E.
TEST(Parser, TheLinuxConsoleFunctionKeys) {
  Parser p;
  EXPECT_EQ(p.feed("\x1b[[A\x1b[[C\x1b[[E\x1b[[Zx"), (std::vector<Event>{f(1), f(3), f(5), ch('x')}));
  EXPECT_TRUE(p.feed("\x1b[[").empty());
  EXPECT_EQ(p.feed("B"), std::vector<Event>{f(2)});
  EXPECT_FALSE(p.pending());
}

}  // namespace
}  // namespace dovek_tui::custom_terminal::input
