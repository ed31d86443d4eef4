/*
 * Checks the diff, the exact bytes a terminal writes and the state it keeps, without a real
 * terminal. The diff tests compare two buffers directly, while the others run a `Terminal::fixed`
 * whose output goes to a `Capture` and compare what `take` returns. Since the expected strings are
 * whole byte sequences, a change in the order of moves, resets or erases fails here even if the
 * screen would look the same.
 */
#include "dovek-tui/custom_terminal/terminal.h"

#include <gtest/gtest.h>

#include "dovek-tui/custom_terminal/terminal_testing.h"

namespace dovek_tui::custom_terminal::terminal {
namespace {

using buffer::Named;
using buffer::Rgb;
using buffer::Style;
using terminal_testing::Capture;
namespace m = buffer::modifier;

Buffer row_of(std::string_view text, uint16_t width, Style style = {}) {
  Buffer b(Rect{.x = 0, .y = 0, .width = width, .height = 1});
  b.set_stringn(0, 0, text, width, style);
  return b;
}

// Shortens commands to text: `P2,0=d` is a put at column 2 of row 0, `E3` an erase from column 3.
// An erase's row and colour are left out, so tests that need the colour look at the command
// itself.
std::string describe(const std::vector<DrawCommand>& cmds) {
  std::string s;
  for (const auto& c : cmds) {
    if (auto* p = std::get_if<PutCell>(&c))
      s += "P" + std::to_string(p->x) + "," + std::to_string(p->y) + "=" + p->cell.symbol + " ";
    else s += "E" + std::to_string(std::get<EraseRest>(c).x) + " ";
  }
  return s;
}

TEST(Diff, RowsAndCells) {
  struct Case {
    const char* name;
    Buffer prev, next;
    std::string want;
  } cases[] = {
      {"blank row: one erase at column 1", row_of("", 5), row_of("", 5), "E1 "},
      {"changed column 0 of a blank row", row_of("", 5), row_of("a", 5), "E1 P0,0=a "},
      {"only changed cells", row_of("abc", 5), row_of("abd", 5), "E3 P2,0=d "},
      {"full row: no erase", row_of("abcde", 5), row_of("abcdx", 5), "P4,0=x "},
      {"a changed wide symbol re-puts the next cell", row_of("ab", 4), row_of("中b", 4), "E3 P0,0=中 P2,0=b "},
      {"the cell under a wide symbol is never put", row_of("xyz", 4), row_of("中z", 4), "E3 P0,0=中 "},
  };
  // Without `repaint_all`, so equal cells yield no put. The erase is listed even for equal rows:
  // leaving it out is up to `flush_buffer_diff`, which knows whether the screen shows the previous
  // buffer.
  for (auto& c : cases) EXPECT_EQ(describe(diff_buffers(c.prev, c.next)), c.want) << c.name;
}

TEST(Diff, ColouredRowEndAndLinkWidth) {
  Style red{.fg = std::nullopt, .bg = Color{Named::Red}, .underline = std::nullopt, .add = 0, .sub = 0};
  Buffer next(Rect{.x = 0, .y = 0, .width = 6, .height = 1});
  next.set_style(next.area(), red);
  // The text is set with an empty style over the red row. The last cell stays a red blank, so the
  // erase begins at column 2, after `ab`, and has to carry red.
  next.set_stringn(0, 0, "ab", 6, {});
  auto cmds = diff_buffers(Buffer(next.area()), next);
  ASSERT_FALSE(cmds.empty());
  auto& e = std::get<EraseRest>(cmds[0]);
  EXPECT_EQ(e.x, 2);
  EXPECT_EQ(e.bg, Color{Named::Red});

  // The literal is split after `\x07` because the hex escape would otherwise take the `A` as
  // another digit. Only the `A` is measured, not the link around it.
  EXPECT_EQ(buffer::symbol_width("\x1b]8;;https://x.example/\x07"
                                 "A\x1b]8;;\x07"),
            1u);
  EXPECT_EQ(buffer::symbol_width("\x1b[1mA"), 4u) << "an ESC not followed by ] stays in the measured text";
  EXPECT_EQ(buffer::symbol_width("中"), 2u);
}

// A terminal of 20 x 10 with a viewport of rows 6 to 9.
struct Fixture {
  // Uses `io`, which therefore has to be declared before `term`. Members are destroyed in reverse
  // order, so the terminal's release can still write to the capture.
  Fixture() : term(Terminal::fixed(io.out, Size{.width = 20, .height = 10})) {
    term.set_error_output(io.err);
    term.set_viewport_area(Rect{.x = 0, .y = 6, .width = 20, .height = 4});
  }
  // A frame with `text` on the viewport's first row, drawn and swapped; its bytes.
  std::string frame(std::string_view text, Style st = {}) {
    // The swap of the frame before left this buffer blank, so each frame holds only its own text
    // and nothing of a longer one remains.
    term.current_buffer().set_stringn(0, 6, text, 20, st);
    EXPECT_TRUE(flush_buffer_diff(term));
    // Swapping before the flush is fine: the frame's bytes are already queued and no longer depend
    // on the buffers.
    term.swap_buffers();
    EXPECT_TRUE(term.flush());
    return io.take();
  }
  Capture io;
  Terminal term;
};

TEST(Flush, WritesOnlyChangesAfterTheFirstFrame) {
  Fixture f;
  // The first frame erases every row's blank end and puts the text with one cursor move.
  EXPECT_EQ(f.frame("hi"),
            "\x1b[7;3H\x1b[0m\x1b[49m\x1b[K\x1b[8;2H\x1b[0m\x1b[49m\x1b[K\x1b[9;2H\x1b[0m\x1b[49m\x1b[K"
            "\x1b[10;2H\x1b[0m\x1b[49m\x1b[K\x1b[7;1Hhi\x1b[8;1H \x1b[9;1H \x1b[10;1H \x1b[39m\x1b[49m\x1b[0m")
      << "nothing is known of the screen yet: blank cells inside a row are written too";
  // The last put is the blank in column 0 of the bottom row, since the erases, listed earlier, do
  // not count as the cursor's position.
  EXPECT_EQ(f.term.last_cursor_position(), (Position{.x = 0, .y = 9}));
  EXPECT_EQ(f.frame("hi"), "\x1b[39m\x1b[49m\x1b[0m") << "an equal frame writes only the final reset";
  // Only column 1 differs, and the blank end from column 2 is the same in both frames, so there is
  // neither an erase nor a second put.
  EXPECT_EQ(f.frame("ho"), "\x1b[7;2Ho\x1b[39m\x1b[49m\x1b[0m");
  // The row's content now ends at column 0, so the old `o` lies in the blank end: the erase
  // removes it and no blank is put over it.
  EXPECT_EQ(f.frame("h"), "\x1b[7;2H\x1b[0m\x1b[49m\x1b[K\x1b[39m\x1b[49m\x1b[0m") << "a shorter row erases its end";
  f.term.invalidate_previous_buffer();
  EXPECT_EQ(f.frame("h"),
            "\x1b[7;2H\x1b[0m\x1b[49m\x1b[K\x1b[8;2H\x1b[0m\x1b[49m\x1b[K\x1b[9;2H\x1b[0m\x1b[49m\x1b[K"
            "\x1b[10;2H\x1b[0m\x1b[49m\x1b[K\x1b[7;1Hh\x1b[8;1H \x1b[9;1H \x1b[10;1H \x1b[39m\x1b[49m\x1b[0m")
      << "after invalidation every row is repainted";
}

TEST(Flush, ColoursAndModifiersOnChangeOnly) {
  Fixture f;
  Style bold_dim{.fg = Color{Rgb{.r = 1, .g = 2, .b = 3}},
                 .bg = Color{buffer::Indexed{.index = 236}},
                 .underline = {},
                 .add = static_cast<buffer::Modifiers>(m::kBold | m::kDim),
                 .sub = 0};
  f.term.current_buffer().set_stringn(0, 6, "abc", 20, bold_dim);
  // Changes the modifiers of `b` and `c` but not their colours. Between `a` and `b` only bold
  // ends, which takes 22 and then 2 to bring dim back; between `b` and `c` nothing changes.
  f.term.current_buffer().at(1, 6).modifiers = m::kDim;
  f.term.current_buffer().at(2, 6).modifiers = m::kDim;
  ASSERT_TRUE(flush_buffer_diff(f.term));
  ASSERT_TRUE(f.term.flush());
  std::string out = f.io.take();
  // Searched for within the output, because the erases of all four rows come before it.
  EXPECT_NE(out.find("\x1b[7;1H\x1b[1m\x1b[2m\x1b[38;2;1;2;3;48;5;236ma\x1b[22m\x1b[2mbc"), std::string::npos)
      << "bold off keeps dim; colours are written once";
}

// A terminal told to write no colour keeps the other attributes: a coloured bold run is bold
// alone, and a coloured row end is erased in the terminal's own background.
TEST(Flush, WithoutColourOnlyTheOtherAttributesAreWritten) {
  Fixture f;
  f.term.set_colour(false);
  Style bold_red{
      .fg = Color{Named::Red}, .bg = Color{Rgb{.r = 1, .g = 2, .b = 3}}, .underline = {}, .add = m::kBold, .sub = 0};
  Style blue{.fg = std::nullopt, .bg = Color{Named::Blue}, .underline = std::nullopt, .add = 0, .sub = 0};
  // Row 7 is blank but blue to its end. With colour on, its erase would carry a 44-like background
  // parameter; here it must be the same bare reset and erase as on the other rows.
  f.term.current_buffer().set_style(Rect{.x = 0, .y = 7, .width = 20, .height = 1}, blue);
  EXPECT_EQ(f.frame("hi", bold_red),
            "\x1b[7;3H\x1b[0m\x1b[K\x1b[8;2H\x1b[0m\x1b[K\x1b[9;2H\x1b[0m\x1b[K\x1b[10;2H\x1b[0m\x1b[K"
            "\x1b[7;1H\x1b[1mhi\x1b[8;1H\x1b[22m \x1b[9;1H \x1b[10;1H \x1b[0m");
}

// Ending dim ends bold too (SGR 22 is both): bold that stays is written again.
TEST(Flush, DimOffKeepsBold) {
  struct Case {
    buffer::Modifiers from, to;
    std::string sgr;
  } cases[] = {
      {static_cast<buffer::Modifiers>(m::kBold | m::kDim), m::kBold, "\x1b[22m\x1b[1m"},
      {m::kDim, m::kBold, "\x1b[22m\x1b[1m"},
      {static_cast<buffer::Modifiers>(m::kBold | m::kDim), 0, "\x1b[22m\x1b[22m"},
  };
  // In the last case 22 appears twice, as the removal of bold and that of dim each write it. From
  // dim to bold, the 1 comes from the additions, not from the restoring step.
  for (const auto& c : cases) {
    std::string out;
    append_modifier_change(out, c.from, c.to);
    EXPECT_EQ(out, c.sgr) << int(c.from) << " -> " << int(c.to);
  }
}

TEST(Viewport, HeightAreaAndClears) {
  Fixture f;
  // Row 6 plus 6 rows is 12, two past the screen's 10: scroll by 2, and the new top, row 4, is 5
  // in the sequence.
  ASSERT_TRUE(f.term.set_viewport_height(6));
  EXPECT_EQ(f.io.take(), "\x1b[2S\x1b[5;1H\x1b[J") << "growing past the bottom scrolls by the overflow";
  EXPECT_EQ(f.term.viewport_area(), (Rect{.x = 0, .y = 4, .width = 20, .height = 6}));
  ASSERT_TRUE(f.term.set_viewport_height(3));
  EXPECT_EQ(f.io.take(), "\x1b[5;1H\x1b[J") << "shrinking keeps the top";
  EXPECT_EQ(f.term.viewport_area().y, 4);
  // 40 is first capped to 10 rows; from row 4 that passes the end by 4, which brings the band to
  // row 0.
  ASSERT_TRUE(f.term.set_viewport_height(40));
  EXPECT_EQ(f.term.viewport_area(), (Rect{.x = 0, .y = 0, .width = 20, .height = 10})) << "capped at the screen";
  f.io.take();

  // The band goes to row 10 first because `set_history_rows_visible` caps its value at the rows
  // above it. With 10 accepted, the move to row 3 has something to cut.
  f.term.set_viewport_area(Rect{.x = 0, .y = 10, .width = 20, .height = 0});
  f.term.set_history_rows_visible(10);
  f.term.set_viewport_area(Rect{.x = 0, .y = 3, .width = 20, .height = 2});
  EXPECT_EQ(f.term.history_rows_visible(), 3);

  ASSERT_TRUE(clear_screen_and_scrollback_synchronized(f.term));
  EXPECT_EQ(f.io.take(), "\x1b[?2026h\x1b[?25l\x1b[r\x1b[0m\x1b[H\x1b[2J\x1b[3J\x1b[H\x1b[?2026l");
  EXPECT_EQ(f.term.viewport_area().y, 0);
  EXPECT_EQ(f.term.history_rows_visible(), 0);
  EXPECT_TRUE(f.term.cursor_hidden());
}

// On a screen as tall as a row number can go, a band that grows past the last row moves up by
// the overflow as on any screen, so that every row of it can be drawn on.
TEST(Viewport, GrowingPastTheLastRowOfTheTallestScreenMovesTheBandUp) {
  struct Case {
    uint16_t y, height, target;
    Rect area;
    const char* bytes;
  };
  // In the first case 65534 + 5 = 65539 is 4 past the screen's 65535 rows, so the band scrolls by
  // 4 and starts at 65530. The sum does not fit in 16 bits, so the case also fails if it wraps.
  // The third shrinks and fits, hence no scroll.
  const Case cases[] = {
      {65534, 1, 5, Rect{.x = 0, .y = 65530, .width = 20, .height = 5}, "\x1b[4S\x1b[65531;1H\x1b[J"},
      {65535, 0, 1, Rect{.x = 0, .y = 65534, .width = 20, .height = 1}, "\x1b[1S\x1b[65535;1H\x1b[J"},
      {65530, 5, 2, Rect{.x = 0, .y = 65530, .width = 20, .height = 2}, "\x1b[65531;1H\x1b[J"},
  };
  for (const auto& c : cases) {
    Capture io;
    Terminal term = Terminal::fixed(io.out, Size{.width = 20, .height = 65535});
    term.set_viewport_area(Rect{.x = 0, .y = c.y, .width = 20, .height = c.height});
    ASSERT_TRUE(term.set_viewport_height(c.target));
    EXPECT_EQ(term.viewport_area(), c.area) << c.y << " + " << c.target;
    EXPECT_EQ(io.take(), c.bytes) << c.y << " + " << c.target;
  }
}

TEST(Viewport, SynchronizedWipeEndsAfterAFailure) {
  Fixture f;
  f.io.break_output();
  auto r = clear_screen_and_scrollback_synchronized(f.term);
  ASSERT_FALSE(r);
  // The opening marker is only queued, so the first write to fail is the flush inside the hide
  // step. Its error has to come back, not the one from sending the closing marker.
  EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
}

TEST(Terminal, ReleaseRestoresCursor) {
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    bool hide;
    bool output_closed;
    std::string out;
    std::string err;
  } cases[] = {
      {true, false, "\x1b[?25l\x1b[0 q\x1b[?25h", ""},
      {false, false, "\x1b[0 q", ""},
      {true, true, "\x1b[?25l",
       "Failed to reset the cursor style: " + full + "\nFailed to show the cursor: " + full + "\n"},
      {false, true, "", "Failed to reset the cursor style: " + full + "\n"},
  };
  for (const auto& c : cases) {
    Capture io;
    {
      // The inner scope ends the terminal's life before the capture is read, as the bytes under
      // test are written by its destructor.
      Terminal term = Terminal::fixed(io.out, Size{.width = 10, .height = 5});
      term.set_error_output(io.err);
      if (c.hide) {
        ASSERT_TRUE(term.hide_cursor());
      }
      EXPECT_EQ(term.cursor_hidden(), c.hide);
      // Broken only after the hide, so that the cursor counts as hidden and the release has two
      // sequences to fail on. Both messages are expected: the first failure must not stop the
      // attempt to show the cursor.
      if (c.output_closed) io.break_output();
    }
    EXPECT_EQ(io.take(), c.out) << c.hide << c.output_closed;
    EXPECT_EQ(io.errors(), c.err) << c.hide << c.output_closed;
  }
}

TEST(Terminal, CursorAndHyperlinkRule) {
  Fixture f;
  ASSERT_TRUE(f.term.set_cursor_position(Position{.x = 4, .y = 7}));
  ASSERT_TRUE(f.term.set_cursor_style(5));
  // The style is only queued, unlike the position, so this flush is needed before its bytes can be
  // seen.
  ASSERT_TRUE(f.term.flush());
  EXPECT_EQ(f.io.take(), "\x1b[8;5H\x1b[5 q");
  EXPECT_EQ(f.term.last_cursor_position(), (Position{.x = 4, .y = 7}));
  EXPECT_FALSE(term_supports_hyperlinks("dumb"));
  EXPECT_FALSE(term_supports_hyperlinks("linux"));
  EXPECT_TRUE(term_supports_hyperlinks("xterm-256color"));
  EXPECT_TRUE(term_supports_hyperlinks(std::nullopt));
}

TEST(Cells, OutsideTextNeverCarriesControls) {
  Buffer b(Rect{.x = 0, .y = 0, .width = 30, .height = 1});
  // Holds an OSC sequence, a colour sequence, a tab and a lone C1 byte. The sequences must vanish
  // whole, parameters included, and the tab becomes one blank, which leaves `abc d`.
  b.set_stringn(0, 0,
                "a\x1b]52;c;aGk=\x07"
                "b\x1b[31mc\td\x9b",
                30, {});
  std::string row;
  for (const auto& c : b.content()) row += c.symbol;
  EXPECT_EQ(row.substr(0, 5), "abc d");
  for (const auto& c : b.content()) EXPECT_EQ(c.symbol.find('\x1b'), std::string::npos);
  Cell c;
  c.set_symbol("\x1b]8;;x\x07");
  EXPECT_EQ(c.symbol.find('\x1b'), std::string::npos);

  // A URL with a control byte is refused outright, not cleaned, since the byte could end the link
  // early and have the rest read as a new sequence.
  EXPECT_FALSE(buffer::paint_hyperlink(b, 0, 0, 2, "https://e.example/\x1b]52;c;x\x07")) << "a URL with controls";
  EXPECT_FALSE(buffer::paint_hyperlink(b, 0, 0, 2, "https://e.example/\xc2\x9b")) << "a C1 control too";
  // The link is stored in the cell's symbol, opened and closed around the `a`, so a cell can be
  // written alone and leaves no link open behind it.
  ASSERT_TRUE(buffer::paint_hyperlink(b, 0, 0, 1, "https://e.example/"));
  EXPECT_EQ(b.at(0, 0).symbol,
            "\x1b]8;;https://e.example/\x07"
            "a\x1b]8;;\x07");
  EXPECT_TRUE(b.at(0, 0).modifiers & m::kUnderlined);
}

}  // namespace
}  // namespace dovek_tui::custom_terminal::terminal
