/*
 * Holds the streaming tail to one rule: text that comes in pieces must show, and finish, as it
 * would had it come whole. The live-row tests grow a line in one TailAccumulator, ask partial_rows
 * for the last rows, which it finds from what it remembers, and compare them with
 * render_cell_lines run on partial_line from scratch. The later tests push tool output, plain text
 * and wire events and check the kept lines, the counts and the returned units in order. Where a
 * reply is expected to open with the bullet, finish() runs first. The theme override, which one
 * test sets, is cleared at its end.
 */
#include "dovek-tui/tail.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/wire_events_testing.h"

namespace dovek_tui {

namespace {

using dovek_tui::commit::BlockKind;
using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Indexed;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::tail::OutputTail;
using dovek_tui::tail::TailAccumulator;
using dovek_tui::tail::TailUnit;
using dovek_tui::wire_events_testing::wire_event;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace v1 = dovek_protocol::v1;

// Styles are dropped, for tests that look at the wording alone. A prefix such as the bullet is a
// span like the others, so it is part of the result.
std::string plain(const Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

std::vector<std::string> numbered(size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// Readable rows for failure messages: square brackets around a row, angle brackets around a span,
// and the bits of style.add after a span whose style is not the default. Colours are not printed,
// so two rows that read alike here can still differ in colour.
std::string shown(const std::vector<Line>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "[";
    for (const auto& s : row.spans)
      out +=
          "<" + s.text + (s.style == custom_terminal::buffer::Style{} ? "" : "|" + std::to_string(s.style.add)) + ">";
    if (!(row.style == custom_terminal::buffer::Style{})) out += "|line";
    out += "]";
  }
  return out;
}

// The size is a least number of bytes, not a number of copies: repeated("- ", 6) is "- - - ",
// three markers. Copies go in whole, so the result may run past the size, and a character is not
// cut at the end. The words must not be empty, or the loop would not end.
std::string repeated(std::string_view words, size_t size) {
  std::string out;
  while (out.size() < size) out += words;
  return out;
}

// The live rows of an unfinished line that grows piece by piece are those of the whole line laid
// out again, after every piece; plain words in any script and code in a fence are laid out from the
// last rows, the rest whole.
TEST(TailAccumulator, LiveRowsOfAGrowingLineAreThoseOfTheWholeLine) {
  // Wider than the widest width tried below, so it has to be broken inside the word at each of
  // them.
  const std::string long_word(150, 'x');
  struct Case {
    std::string text;
    bool incremental;    // whether the last rows came without laying out the whole line
    bool fence = false;  // whether the line is code inside a fence
  } cases[] = {
      {repeated("lorem ipsum dolor sit amet, consectetur adipiscing elit. ", 6000), true},
      {repeated("spaces  at   the split    of pieces ", 700), true},
      {repeated("well-known two-three-four co-op x-1 ", 700), true},
      {repeated("call (foo bar) and { x y } then 'q' \"r\" 100% $5 a+b=c #tag @me ^up x/y/z 1.5 2,000 (7) ", 700),
       true},
      {"words " + long_word + " more words " + long_word + long_word + " and the end of it all", true},
      {"word" + std::string(1500, ' ') + "end", true},
      {std::string(1500, 'a'), true},
      {"one " + repeated("ab12cd", 1500), true},
      {repeated("a/b", 1500), true},
      {"www" + std::string(1500, 'x'), true},
      {repeated("see www.example.com and more ", 100), true},
      {repeated("https://a.example/x www.b.example/y ", 100), true},
      {"- " + repeated("https://a.example/x - ", 100), true},
      {repeated("a link https://example.com/" + std::string(120, 'p') + " then words ", 20), true},
      {repeated("maybe example.com or example.com/x or localhost:3000/y ", 100) + "example.co", true},
      {repeated("see [the site](https://example.com/a_b) and **bold** words ", 100), true},
      {"only https://example.com/x/" + std::string(2000, 'q'), true},
      {repeated("wide \u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8 text ", 500), true},
      {"\u65E5" +
           repeated("\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3092\u8868\u793A\u3057\u307E\u3059\u3002", 3000),
       true},
      {repeated("combining e\u0301 and a\u0308 marks ", 500), true},
      {"e\u0301" + repeated("\u0301a\u0308\u0323 ", 500), true},
      {repeated("caf\u00E9 na\u00EFve r\u00E9sum\u00E9 \u00E0 la fa\u00E7on ", 500), true},
      {repeated("emoji \U0001F600 and \U0001F44D\U0001F3FD with \u2764\uFE0F and \U0001F468\u200D\U0001F469 ", 500),
       true},
      {repeated("quoted \u201Cwords\u201D and \u2018single\u2019 (\u300C\u62EC\u5F27\u300D) ", 500), true},
      {repeated("\u00AB guillemets \u00BB ", 500), true},
      {repeated("\u00AB a \u00BB \u201Cb\u201D  \u2018c\u2019 \u00BB d \u00AB\u0301 e \u201D\u0301 f ", 300), true},
      {repeated("\u201C \u00AB x \u00BB ( \u00AB y ) \u201D z [ \u2018 w ] \u00BB\u00AB v ", 300), true},
      {repeated("caf\u00E9\u00A0noir \u00A9 2024 \u00B1 1\u00B0 \u00BFqu\u00E9? \u00A1s\u00ED! \u65E5\u672C ", 400),
       true},
      {repeated("plain\twords\tand\t\ttabs ", 600), true},
      {repeated("ends in a tab\t", 500), true},
      {repeated("tabs\tand **bold**\tmarks `x`\t", 300), true},
      {repeated("a C1 control \xC2\x85 left out ", 300), true},
      {repeated("C0 \x01 and DEL \x7F and ST \xC2\x9C left out, **a** \xC2\x85 `b` \u00AB c ", 200), true},
      {repeated("a CSI \xC2\x9Bm opens a sequence ", 300), false},
      {"\xC2\x85" + repeated("first a C1 control ", 300), false},
      {repeated("signs \u00AB and \u00BB ", 500) + "\xC2", true},
      {repeated("lone \xC2 lead bytes ", 400), true},
      {repeated("\u300C open ideographic \u3010 brackets \u201C then ", 500), true},
      {repeated("bad \xE6\x97 bytes ", 500), true},
      {repeated("broken \xFF\xFE and \xC3 and \xF0\x9F\x98 mid\xE6\x97line \xED\xA0\x80 *em* ", 300), true},
      {"bad \xE6\x97 first " + repeated("then \u00AB signs \u00BB ", 300), true},
      {"signs \u00AB first " + repeated("then bad \xE6\x97 bytes ", 300), true},
      {repeated("    let x = foo(bar, \"baz\"); // *not* `marks` [or](links) \u65E5\u672C ", 500), true, true},
      {repeated("\tcode\twith\ttabs \xFF\xE6\x97 and bad bytes e\u0301 ", 500), true, true},
      {"- " + repeated("a list marker in code ", 500), true, true},
      {repeated("code with https://example.com/a link ", 500), true, true},
      {repeated("see https://example.com/a/b?c=d and more ", 500), true},
      {repeated("plain then **bold** ", 500), true},
      {"start **" + repeated("bold words ", 300) + "** end " + repeated("more words ", 300), true},
      {repeated("some `code_span` and *em* and _under_ and ~~struck~~ with [a link](dest) ", 300), true},
      {repeated("so 2 * 3 = 6 and snake_case names & more < less ! yes ", 300), true},
      {repeated("escaped \\*star\\* and &amp; entities &lt; and <b>tags</b> and a*b*c ", 300), true},
      {repeated("AT&T and &amp; and &ast;stars&ast; &lt;tag&gt; &#96;tick&#96; &#x5F;x &nosuch; & more &#35; ", 300),
       true},
      {repeated("see [the docs](guide \"The Title\") and [more](d 'other title') ", 300), true},
      {repeated("an ![image *of* it](pic_1.png) and <b>bold</b> <br/> <x-y> text <a@b.co> and <em>x</em> ", 300), true},
      {repeated("a <*tag> and ![alt](a b) and <a href=x>link</a> and \\![not](x) end ", 200), true},
      {"x *open " + repeated("and never closed ", 300), true},
      {repeated("hidden ![x](a_b) b _open and [t](d \"t * u\") w *open and <i a='x * y'> ", 200) + "_ *", true},
      {repeated("a `tick and ", 100) + repeated("text ", 300) + "`", true},
      {repeated("marks \u65E5\u672C **\u8A9E** e\u0301 `\u30C6` ", 300), true},
      {repeated("[a](http://x/1) [b](http://x/2) ", 250), true},
      {repeated("`a` `b` `c` ", 500), true},
      {repeated("**a** **b** _c_ ~~d~~ ", 300), true},
      {repeated("** a ** ", 600), true},
      {"see " + repeated("[a](x) `b`\t*c*  ![i](p.png) <b>d</b> &amp; \\*e ", 150), true},
      {repeated("**a** - b # c > d 1. e 2) f [g]: h *** ---  <div> ~~~ ``` i ", 100), true},
      {"[a]: " + repeated("b ", 2000), false},
      {"* " + repeated("**a** ", 1000), true},
      {repeated("** ", 2000), true},
      {repeated("src/velmora/dovek/tui/text/", 3000), true},
      {"id," + repeated("12,alpha,3.5,beta,", 3000), true},
      {repeated("QUJDREVGR0hJSktM+/TU5PUFFSU1RVVldYWVo0123==", 3000), true},
      {repeated("words\u00A0joined\u00A0by\u00A0no-break\u00A0spaces\u00A0", 3000), true},
      {repeated("col\tvalue\t", 3000), true},
      {repeated("f(g(h(i{j{k)", 3000), true},
      {repeated("word\u2014and\u2013more\u2026\u65E5\u672C\uC548", 3000), true},
      {repeated("\u2014 ", 3000), true},
      {repeated("snake_case_name_", 3000), true},
      {repeated("C:\\Users\\dev\\", 3000), true},
      {repeated("a**b**c`d`e~~f~~g_h_i[j](k)l", 3000), true},
      {repeated("a&amp;b&#x5F;c&lt;d_e*f*g&#35;h&nosuch;i", 3000), true},
      {"12,alpha," + repeated("3.5,beta,", 3000), true},
      {"1.5" + repeated("e3,", 3000), true},
      {"1234567890." + repeated(" figures", 3000), true},
      {"/usr/lib/" + repeated("x86_64-linux-gnu/", 3000), true},
      {"(" + repeated("a, b) and (c ", 3000), true},
      {"1. " + repeated("a list item ", 3000), true},
      {repeated("a&amp;b", 300), true},
      {"*" + repeated("open_emphasis_never_closed", 3000), true},
      {repeated("f(g(h[i{j", 3000), true},
      {"x *open " + repeated("words a*b ", 300) + "then* closed " + repeated("more _x_ words ", 300), true},
      {"a [link " + repeated("text ", 300) + "](dest) and " + repeated("`code ", 200) + "` done", true},
      {"an <b " + repeated("c=d ", 300) + "> and ![i " + repeated("e ", 300) + "](p.png) end", true},
      {"_open " + repeated("snake_case_name ", 300) + "close_ " + repeated("~~a ", 200) + "~~ end", true},
      {repeated("~a ", 1000) + "~ end", true},
      {"x ~~a " + repeated("words ", 300) + "b~~ closed " + repeated("~c d~ ", 300), true},
      {repeated("a[0] b*c d_e ", 400), true},
      {repeated("x <y ", 200) + "> " + repeated("**z ", 200) + "** w", true},
      {"see [a](" + std::string(400, 'd') + ") then " + repeated("words ", 300), true},
      {"an ![i](p" + repeated("q", 400) + ".png) and [b](u \"" + repeated("title ", 100) + "\") " +
           repeated("words ", 300),
       true},
      {"12) " + repeated("a list item ", 3000), true},
      {"- " + repeated("a *list* item_name, `code` ", 3000), true},
      {"* x" + repeated("snake_case_name ", 300), true},
      {"+ " + repeated("item ", 300), true},
      {"-  " + repeated("two blanks ", 300), true},
      {"- # " + repeated("a heading ", 300), true},
      {"> " + repeated("quoted *words* ", 300), true},
      {"> > " + repeated("nested ", 300), true},
      {"-  <b>" + repeated("blanks then markup ", 300) + "</b>", true},
      {"- > - " + repeated("an item in a quotation in an item ", 300), true},
      {"1. - " + repeated("*an item* in an item ", 300), true},
      {"> > > " + repeated("deeply `quoted` ", 300) + " ##", true},
      {"  - >   3) " + repeated("blanks between markers ", 300), true},
      {"-    " + repeated("four blanks after the marker ", 300), true},
      {"- " + repeated("- ", 6) + repeated("items of items ", 300), true},
      {"- " + repeated("- ", 100) + repeated("items of items ", 300), true},
      {"- [ ] " + repeated("an open task ", 300), true},
      {"1. [x] " + repeated("a *done* task ", 300), true},
      {"[note]\t" + repeated("a bracket before a tab ", 300), true},
      {"[a] " + repeated("b ", 300), true},
      {"-\t" + repeated("a tab after the marker ", 300), true},
      {">\t12)\t" + repeated("tabs after the markers ", 300), true},
      {"-\t\t" + repeated("two tabs make code ", 300), false},
      {">\t " + repeated("a tab and a blank ", 300), false},
      {"- \u00A0" + repeated("a no-break space after the marker ", 300), true},
      {"1. \u2003" + repeated("an em space *after* the marker ", 300), true},
      {"> \u3000" + repeated("an ideographic space ", 300), true},
      {"-  \u00E9" + repeated("t\u00E9 and accents after blanks ", 300), true},
      {"\u00A0" + repeated("a no-break space first ", 300), true},
      {"\u00A0- " + repeated("a marker after a no-break space ", 300), true},
      {"-\u00A0" + repeated("no list item ", 300), true},
      {"#\u00A0" + repeated("no heading ", 300), true},
      {"- \uFEFF" + repeated("a byte order mark after the marker ", 300), false},
      {"- \xC2\x85" + repeated("a C1 control after the marker ", 300), false},
      {repeated("> ", 3000) + repeated("deeply quoted ", 100), true},
      {repeated(">", 3000) + "- 1. " + repeated("in items ", 100), true},
      {repeated("- > ", 1500) + "<b>" + repeated("markup ", 100), true},
      {"* * * " + repeated("no rule *but* items ", 300), true},
      {"- * * *" + std::string(300, ' '), false},
      {"-     " + repeated("five blanks make code ", 300), false},
      {"> \t" + repeated("a tab after the marker ", 300), false},
      {"  ## " + repeated("a heading after blanks ", 300) + " ##", true},
      {"> ### " + repeated("a heading in a quotation ", 300), true},
      {"1. > # " + repeated("a heading in a quotation in an item ", 300) + " #", true},
      {"# " + std::string(3000, ' ') + repeated("a heading after many blanks ", 100), true},
      {"- ##\t" + repeated(" \t", 1000), true},
      {"  > ### " + std::string(3000, ' ') + "## " + repeated("after a run of hashes ", 100), true},
      {"see <a" + repeated(" b=c", 1000), true},
      {"<a" + repeated(" b", 1500) + ">" + repeated(" after the tag", 100), true},
      {"see *a" + repeated(" b", 1500) + "*", true},
      {"see " + repeated("<a b", 1000) + "> and " + repeated("</i x<b c", 300), true},
      {"x " + repeated("<a b=\"c<d\" e<f\t<g", 300), true},
      {"1234567890) " + repeated("figures ", 300), true},
      {"# " + repeated("a heading of words ", 300), true},
      {"## " + repeated("title ## more ### ", 300), true},
      {"# a" + repeated(" #", 600), true},
      {"### " + repeated("words **bold** `c` #", 300) + " ##  \t", true},
      {"###### " + repeated("six and a run of seven ", 300) + " #######", true},
      {"# " + repeated("x \\# y #\t", 300), true},
      {"# " + repeated("a \xC2\x85 # \x01# b ## \xFF#", 200), true},
      {"# w" + repeated("\u65E5\u672C #\u00A0# ", 300), true},
      {"####### " + repeated("seven are no heading ", 300) + "#", true},
      {"#" + repeated("tag ", 300), true},
      {"#  " + repeated("two blanks ", 300), true},
      {"#\t" + repeated("a tab after the marker ", 300), true},
      {"## \t " + repeated("blanks and a tab ", 300), true},
      {"# - " + repeated("a list marker in a heading ", 300), true},
      {"# [" + repeated("a link ", 300) + "](x) and more", true},
      {"# [a]: " + repeated("no definition ", 300), true},
      {"### > " + repeated("no quotation ", 300), true},
      {"# <b>" + repeated("markup ", 300) + "</b>", true},
      {"# ## " + repeated("hashes first ", 300) + " ###", true},
      {"# #" + std::string(600, ' ') + "#x" + repeated(" words", 100), true},
      {"# ---" + repeated(" - ", 300), true},
      {std::string(3000, '*'), true},
      {repeated("_ ", 1500), true},
      {"*\t*\t" + std::string(1000, '*') + "  \t", true},
      {"* *" + std::string(1000, ' ') + "*", true},
      {repeated("__", 1000) + " then " + repeated("words _and_ marks ", 100), true},
      {repeated("*", 1000) + "_" + repeated("**x ", 200), true},
      {"**" + std::string(1000, ' '), false},
      {std::string(1000, '*') + "\x01", false},
      {"[" + std::string(6000, ')'), true},
      {"see [" + std::string(3000, ']'), true},
      {"x [" + repeated("a)", 1500), true},
      {"[" + std::string(600, ')') + "](x) " + repeated("words ", 100), true},
      {"see [" + std::string(600, ']') + "(x) " + repeated("words ", 100), true},
      {"[a](b" + std::string(600, ')') + " then [c" + std::string(600, ']') + "(d) " + repeated("w ", 100), true},
      {"an ![" + repeated("])", 1500), true},
      {"!" + repeated("bang and words ", 300), true},
      {"&amp; " + repeated("and &#35; words ", 300), true},
      {"&#35; " + repeated("not a heading ", 300), true},
      {"\\# " + repeated("escaped ", 300), true},
      {"| " + repeated("a | b ", 300), true},
      {"==" + repeated(" equal signs", 300), true},
      {"--flag " + repeated("and - dashes ", 300), true},
      {"-1 " + repeated("negative ", 300), true},
      {"+1 " + repeated("plus ", 300), true},
      {repeated("- ", 1500), true},
      {std::string(3000, '-'), true},
      {">" + repeated("quoted without a blank ", 300), true},
      {"  " + repeated("two blanks before a paragraph ", 300), true},
      {"   " + repeated("three *blanks* ", 300), true},
      {"    " + repeated("four blanks make code ", 300), true},
      {"\t" + repeated("a tab makes code ", 300), true},
      {"  \t" + repeated("*two* blanks and a tab `make` code [x](y) ", 300), true},
      {"      " + repeated("six blanks keep two ", 300) + "  ", true},
      {"    " + std::string(200, ' ') + repeated("\tcode after blanks \u65E5 e\u0301 ", 100), true},
      {"\t\t" + repeated("tabs \xE6\x97", 100), false},
      {"    " + repeated("a control \x01 ", 100), false},
      {"<div>" + repeated("markup ", 300), true},
      {"<span class=\"x\">" + repeated("inline *markup* ", 300) + "</span>", true},
      {"<a href='" + repeated("long/", 300) + "'>  \t" + repeated("then words ", 100), true},
      {"<b" + repeated(" c=d", 300) + "/>", true},
      {"</a>" + std::string(100, ' ') + repeated("after a closing tag ", 100), true},
      {"<x-y z>" + std::string(300, ' '), true},
      {"<!-- " + repeated("a comment ", 300), true},
      {"<?php " + repeated("echo ", 300), true},
      {"<3 " + repeated("is no tag ", 300), true},
      {"- <b>" + repeated("bold ", 300) + "</b> and words", true},
      {"> <span>" + repeated("quoted *markup* ", 300) + "</span>", true},
      {"12. <div>" + repeated("a block in an item ", 300), true},
      {"><i>" + repeated("no blank after the marker ", 300), true},
      {"  <a href='" + repeated("long/", 300) + "'>  \t" + repeated("after blanks ", 100), true},
      {"* <p>" + std::string(300, ' '), true},
      {"< " + repeated("less than ", 300), true},
      {"<a\x01>" + repeated("a control ", 300), false},
      {"- **" + repeated("bold** term: and words ", 300), true},
      {"12. `code` " + repeated("then words ", 300), true},
      {"> [a link](x) " + repeated("quoted ", 300), true},
      {"## **" + repeated("bold** heading ", 300) + " ##", true},
      {"# 2024 " + repeated("plans ", 300), true},
      {"# ***" + repeated("x ", 300), true},
      {"- ***" + repeated(" *", 300), true},
      {"> 1. ---" + repeated("- ", 300) + repeated(" then words", 100), true},
      {"* _" + repeated(" _", 300) + "\x01" + repeated(" a control", 100), true},
      {"# 1. " + repeated("not a list ", 300), true},
      {"  **" + repeated("bold after blanks** ", 300), true},
      {"* **** \t* **" + repeated("+ ", 300), true},
      {"[" + repeated("a]b)", 1000) + "(c) " + repeated("[d](e) ", 100), true},
      {repeated("[a](b ", 3000), true},
      {"[x " + repeated("[a](b ", 600) + "](c) " + repeated("[d](e ", 100) + "f)", true},
      {repeated("[a]( [b ", 300) + "](c) and [d](e [f) ](g)", true},
      {repeated("[", 3000) + "a](b) " + repeated("[", 600), true},
      {repeated("x\\", 3000) + "\\*a* " + repeated("y\\[", 300) + "](z)", true},
      {repeated("![a ", 1000) + "](b)", true},
      {repeated("1. ", 1000), true},
      {repeated("1. ", 1000) + "12", true},
      {repeated("> 2) ", 600) + "3.", true},
      {repeated("- 1. ", 600) + "123456789", true},
  };
  for (const auto& c : cases) {
    for (uint16_t width : {1, 2, 3, 10, 80}) {
      for (size_t piece : {1, 4, 9}) {
        // Made anew for each text, width and piece size, since partial_rows keeps what it knows of
        // a line in the accumulator between calls.
        TailAccumulator acc;
        (void)acc.finish();
        // The fence has to open after finish(), which readies the accumulator for a new turn, and
        // before the text. Its line feed completes the fence line, so the text of the case starts
        // a line of its own inside the code.
        if (c.fence) (void)acc.push_assistant_text("```\n");
        // Pieces of 4 take the prefix of a continued block and the others that of an opening one.
        // Both are two columns wide, so the room left for the text is the same.
        const std::string prefix = piece == 4 ? "  " : "\u2022 ";
        bool incremental = false;
        for (size_t at = 0; at < c.text.size(); at += piece) {
          (void)acc.push_assistant_text(c.text.substr(at, piece));
          // Laying out the whole line after every piece is costly: long lines are checked now and then.
          const size_t every = width == 1 || c.text.size() > 1000 ? 17 : 1;
          // Skipped pieces are pushed but no rows are asked for, so the next partial_rows call has
          // to catch up on 17 pieces at once, 153 bytes with pieces of 9. The second condition
          // lets the last piece through whatever its number; the check of `incremental` after the
          // loop relies on that.
          if ((at / piece) % every != 0 && at + piece < c.text.size()) continue;
          // partial_line comes without a prefix, while partial_rows lays the line out behind one.
          // The reference gets the same text as an unstyled first span, or its rows would break
          // two columns later.
          auto line = *acc.partial_line();
          line.spans.insert(line.spans.begin(), custom_terminal::buffer::Span{prefix, {}});
          auto whole = scrollback::render_cell_lines({line}, width, /*scrollback=*/true);
          // partial_rows is asked for the last 8 rows, so the reference keeps as many: of 30 rows
          // the first 22 go. With 8 or fewer nothing is cut, and short lines are compared from
          // their first row.
          if (whole.size() > 8) whole.erase(whole.begin(), whole.end() - 8);
          auto rows = acc.partial_rows(prefix, width, 8);
          // Overwritten at each check, so after the loop it speaks of the complete text alone.
          // While a line grows, having no live rows at some length is allowed.
          incremental = rows.has_value();
          if (rows) {
            // Stops at the first wrong length, because later rows are found from the same
            // remembered state. The message gives the live rows, the reference rows and the text
            // so far.
            ASSERT_EQ(*rows, whole) << shown(*rows) << "\n"
                                    << shown(whole) << "\n"
                                    << c.text.substr(0, at + piece) << " at width " << width;
          }
        }
        // Equal rows are not enough: a line that began to need a whole layout would still look
        // right but cost more with each piece, and this is where it shows. The cases marked false
        // hold the other side, that partial_rows gives nothing for lines it is not meant to grow.
        EXPECT_EQ(incremental, c.incremental) << c.text.substr(0, 40) << " at width " << width;
      }
    }
  }
}

// Lines of web addresses alone, or with words, grown piece by piece and after every piece laid out
// from the last rows: they are those of the whole line laid out again. The last word decides
// between a line of links alone, wrapped at spaces without breaking a word, and one of links and
// words, whose links stay whole, and it changes its mind as it grows.
TEST(TailAccumulator, LiveRowsOfLinesOfWebAddressesAreThoseOfTheWholeLine) {
  // Behind the 18 columns of the scheme and host this makes an address of 108 columns, which does
  // not fit on a row even at width 80.
  const std::string path(90, 'p');
  // Addresses alone, in brackets and quotation marks, behind list markers, and beside words or
  // mail addresses. Each line is at least 4,000 bytes long, well past the length at which the
  // checks below thin out.
  const std::string cases[] = {
      repeated("https://a.example/x ", 4000),
      repeated("www.b.example/y ", 4000),
      repeated("http://c.example/a-b-c?q=1&r=2#frag ", 4000),
      repeated("https://a.example/x, www.b.example/y. (https://c.example/z) <http://d.example> ", 4000),
      repeated(R"(https://a.example/x) ((www.b.example)) "https://c.example/" [https://d.example/e]! )", 4000),
      repeated("mail me@example.com or https://a.example/x ", 4000),
      repeated("me@example.com you@example.org ", 4000) + "https://a.example/x",
      repeated("\"https://a.example/x\" 'www.b.example/y' -https://c.example/ ", 4000),
      repeated("https://a.example/" + path + " ", 4000),
      repeated("- https://a.example/x * www.b.example/y 12. ", 4000),
      "1. " + repeated("https://a.example/x ", 4000),
      repeated("https://a.example/x  \twww.b.example/y   ", 4000),
      repeated("localhost:3000/a 127.0.0.1/b ftp://e.example ", 4000),
      repeated("https://\u00E9.example/\u65E5\u672C https://a.example/x ", 4000),
      repeated("see [docs](https://a.example/x) https://b.example/y ", 4000),
  };
  for (const auto& text : cases) {
    // The first case has addresses of 19 columns. Behind the two-column prefix, widths 1 and 7
    // hold none whole, 23 holds one and 80 holds three, so rows are made by breaking, by one word
    // each and by wrapping.
    for (uint16_t width : {1, 7, 23, 80}) {
      for (size_t piece : {1, 3, 7}) {
        TailAccumulator acc;
        (void)acc.finish();
        bool incremental = false;
        for (size_t at = 0; at < text.size(); at += piece) {
          (void)acc.push_assistant_text(text.substr(at, piece));
          // The last piece may be short: 4,000 bytes in pieces of 7 end with `at` at 3,997 and 3
          // bytes left, so the length is 4,000 and not 4,004. The skip below compares it with the
          // size to let the end through.
          const size_t length = std::min(at + piece, text.size());
          // Checked at every length up to 1,000 bytes, now and then beyond.
          if (length > 1000 && (at / piece) % 13 != 0 && length < text.size()) continue;
          // The live rows come first and the costly whole layout only where there are some to
          // compare. A length without them passes here; what must hold at the end is checked after
          // the loop.
          auto rows = acc.partial_rows("\u2022 ", width, 8);
          incremental = rows.has_value();
          if (!rows) continue;
          auto line = *acc.partial_line();
          line.spans.insert(line.spans.begin(), custom_terminal::buffer::Span{"\u2022 ", {}});
          auto whole = scrollback::render_cell_lines({line}, width, /*scrollback=*/true);
          if (whole.size() > 8) whole.erase(whole.begin(), whole.end() - 8);
          ASSERT_EQ(*rows, whole) << shown(*rows) << "\n"
                                  << shown(whole) << "\n"
                                  << text.substr(0, length) << " at width " << width << " in pieces of " << piece;
        }
        // The flag is that of the last length checked, which is the whole text. All of these lines
        // must have live rows there, at each width and piece size.
        EXPECT_TRUE(incremental) << text.substr(0, 40) << " at width " << width;
      }
    }
  }
}

// A web address that arrives in two deltas, cut at each of its bytes, after a line of them: the
// rows after each delta are those of the whole line.
TEST(TailAccumulator, LiveRowsOfAWebAddressCutAtEveryByteAreThoseOfTheWholeLine) {
  // One copy is 36 bytes, already past the 10 asked for, so this is one address of each form and
  // no other word. The word that follows decides what kind of line it becomes.
  const std::string before = repeated("https://a.example/x www.b.example/y ", 10);
  // Addresses whose ends are hard to tell while they arrive: a final full stop, brackets around
  // the address, a mail address with no scheme, and a host of three-byte characters, where a cut
  // can fall inside a character.
  for (const std::string url :
       {"https://c.example/a/b?q=1.", "(www.d.example/e)", "me@example.com", "http://\u65E5\u672C.example/f"}) {
    // With nothing after it the address stays the last word; a further address keeps the line one
    // of links alone; words turn it into one of links and words.
    for (const std::string after : {"", " https://g.example/h", " and words"}) {
      const std::string text = before + url + after;
      // Both ends are included. At the first cut the address comes whole with the second delta, at
      // the last one whole with the first. The mail address, 14 bytes long, gives 15 cuts.
      for (size_t cut = before.size(); cut <= before.size() + url.size(); ++cut) {
        for (uint16_t width : {9, 40}) {
          TailAccumulator acc;
          (void)acc.finish();
          for (auto delta : {text.substr(0, cut), text.substr(cut)}) {
            // At the last cut with nothing after the address, the second delta is empty and leaves
            // the line as it was just checked.
            if (delta.empty()) continue;
            (void)acc.push_assistant_text(delta);
            // Asked after both deltas on one accumulator, so the second answer has to correct
            // whatever was remembered of half an address.
            auto rows = acc.partial_rows("  ", width, 4);
            if (!rows) continue;
            auto line = *acc.partial_line();
            line.spans.insert(line.spans.begin(), custom_terminal::buffer::Span{"  ", {}});
            auto whole = scrollback::render_cell_lines({line}, width, /*scrollback=*/true);
            if (whole.size() > 4) whole.erase(whole.begin(), whole.end() - 4);
            ASSERT_EQ(*rows, whole) << shown(*rows) << "\n" << shown(whole) << "\ncut at " << cut << " of " << text;
          }
        }
      }
    }
  }
}

// Lines of words and markdown marks drawn at random, with few blanks or none, grown piece by piece:
// after every piece the live rows are those of the whole line laid out again.
TEST(TailAccumulator, LiveRowsOfRandomMarkedLinesAreThoseOfTheWholeLine) {
  // Tokens rather than single characters, so that drawing "](x)" or "&amp;" at once completes
  // links and entities that lone characters would seldom form. The third set adds control
  // characters, bytes that are not UTF-8, combining marks and signs from beyond ASCII.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a",   "b1", "cd", "_", "*",     "**", "`",  "[", "]",  "(",   ")", "](x)", "](xy",
       "yz)", "<",  ">",  "!", "&amp;", "&",  "~~", " ", "\\", "x_y", "2", "\t"},
      {"a", "b", " ", "  ",   "*", "_",  "**", "__", "`",      "``",     "~",  "[",  "]",   "(",      ")",    "<",
       ">", "!", "&", "&lt;", "x", "12", ". ", "\t", "\u00E9", "\u65E5", "a*", "*a", "_b_", "](u v)", "\"t\""},
      {"a",    "b",    "(",        ")",      "{",      "}",     ".",        ",",      "/",      ":",      "#",  "-",
       "=",    "+",    "'",        "\"",     ";",      "%",     "$",        "?",      "|",      "*",      "_",  "[",
       "]",    "`",    "<",        ">",      "&",      "&#35;", "!",        "~",      "\\",     "1.",     "-1", "#2",
       "\x01", "\x7F", "\xC2\x85", "\u65E5", "\u00E9", "\xFF",  "\xE6\x97", "\u00A0", "\u00AB", "e\u0301"},
  };
  // With a fixed seed, and draws reduced by % instead of a distribution, the same lines come on
  // each run, since the standard fixes the sequence of mt19937. One generator serves the whole
  // test: a draw added or removed changes the random lines that follow it.
  std::mt19937 random(5);
  // The whole layout of a length of the line is the same whichever pieces brought it: it is laid
  // out once for each width and length where live rows came, and the partial line read once. The
  // rows of one-byte pieces are checked at every length at the middle width; at the narrow and
  // the wide one at the lengths that three-byte pieces reach, at the end, and wherever the count
  // of rows changed.
  auto check = [](const std::string& text) {
    // Indexed by length in bytes up to and including the full size, hence the extra place. It
    // outlives the loop over widths because partial_line does not depend on the width; `wholes`
    // does, and is made anew for each.
    std::vector<std::optional<Line>> lines(text.size() + 1);
    for (uint16_t width : {3, 10, 80}) {
      std::vector<std::optional<std::vector<Line>>> wholes(text.size() + 1);
      // One-byte pieces run first and leave their layouts in `wholes`. Three-byte pieces then
      // reach lengths 3, 6, 9 and so on, where a stored layout is used again, so both ways of
      // growing are held to the same reference.
      for (size_t piece : {1, 3}) {
        TailAccumulator acc;
        (void)acc.finish();
        size_t last_count = 0;
        for (size_t at = 0; at < text.size(); at += piece) {
          (void)acc.push_assistant_text(text.substr(at, piece));
          // Called after each piece even where nothing is compared, so that the remembered state
          // advances step by step and an error made at an unchecked length can still show at a
          // later one.
          auto rows = acc.partial_rows("\u2022 ", width, 8);
          const size_t count = rows ? rows->size() : 0;
          const size_t length = std::min(at + piece, text.size());
          // At width 80 with one-byte pieces, length 4 is compared only if the count of rows
          // differs from that at length 3. No more than 8 rows are asked for, so once 8 are there
          // a further row no longer changes the count, and the other conditions decide.
          const bool sampled = width == 10 || length % 3 == 0 || length == text.size() || count != last_count;
          last_count = count;
          // Having no live rows is no failure here: random text may hold something that must be
          // laid out whole. What is tested is that rows are right wherever they are given.
          if (!rows || !sampled) continue;
          // A reference, so that the layout made below stays in `wholes` for the other piece size.
          auto& whole = wholes[length];
          if (!whole) {
            // Read once per length and then copied before the prefix goes in, so the stored line
            // stays without one for the next width.
            if (!lines[length]) lines[length] = *acc.partial_line();
            auto line = *lines[length];
            line.spans.insert(line.spans.begin(), custom_terminal::buffer::Span{"\u2022 ", {}});
            whole = scrollback::render_cell_lines({line}, width, /*scrollback=*/true);
            if (whole->size() > 8) whole->erase(whole->begin(), whole->end() - 8);
          }
          ASSERT_EQ(*rows, *whole) << shown(*rows) << "\n"
                                   << shown(*whole) << "\n"
                                   << text.substr(0, length) << " at width " << width;
        }
      }
    }
  };
  for (const auto& alphabet : alphabets) {
    for (int sample = 0; sample < 200; ++sample) {
      // The five openings take turns, 40 lines each with each alphabet: a paragraph, two kinds of
      // bullet item, a numbered item and a quotation. The "w" makes the text begin with a word,
      // whatever is drawn next; other starts have loops of their own below.
      std::string text = std::array<const char*, 5>{"w", "- w", "12. w", "* w", "> w"}[sample % 5];
      while (text.size() < 160) text += alphabet[random() % alphabet.size()];
      check(text);
    }
  }
  // Headings, whose text may end in a run of "#" that closes them, with more blanks and "#".
  for (auto alphabet : alphabets) {
    // The loop takes each alphabet by value, so these additions do not reach the loops further
    // down, which draw from `alphabets` again.
    for (const char* more : {" #", "#", "## ", "\t#", " "}) alphabet.push_back(more);
    for (int sample = 0; sample < 60; ++sample) {
      // Heading levels 1, 3 and 6, 20 lines each with each alphabet. A "#" drawn late may look
      // like a closing run, which shows nothing, until a further word makes it part of the text,
      // so rows have to take it back in.
      std::string text = std::array<const char*, 3>{"# w", "### w", "###### w"}[sample % 3];
      while (text.size() < 160) text += alphabet[random() % alphabet.size()];
      check(text);
    }
  }
  // Long lines that open a bracket and go on with closers, a destination opening now and then.
  const std::vector<std::string> closers = {")", "]", "a", " ", "))", "]]", "x)", "]x"};
  // About one draw in 60 takes one of these and the rest are closers. A closer is 1.5 bytes on
  // average, so a line of 700 bytes has some 470 draws and around eight openers, with long runs of
  // brackets between them.
  const std::vector<std::string> openers = {"](", "(", "[", "![", "](u) ", "*"};
  for (int sample = 0; sample < 20; ++sample) {
    std::string text = sample % 2 == 0 ? "[" : "see ![";
    // Far longer than the 160 bytes used elsewhere, so that a bracket opened at the start lies
    // many rows behind the end when something closes it.
    while (text.size() < 700)
      text += random() % 60 == 0 ? openers[random() % openers.size()] : closers[random() % closers.size()];
    check(text);
  }
  // Long lines of marks that never come to an end, each of which a later one might close: links
  // whose destination a blank ends, brackets alone, backslashes, images left open, with now and
  // then what closes or hides one (a destination, code, a quotation mark, a title, an escape).
  const std::vector<std::string> unclosed = {"[a](b ", "[", "[[", "![a ", "x\\", "\\", "a", " ", "](", "]", "b"};
  // One draw in 25. These can close or hide a mark left open long before, which changes how text
  // already shown must be read; the live rows must then go back to where that mark stood.
  const std::vector<std::string> now_and_then = {")", "](c)", "`", "\"", " (", "<", "\\[", "]]", "( ", "!", "'"};
  for (int sample = 0; sample < 40; ++sample) {
    // Even samples put a word first, odd ones open a bracket with the first character, so that
    // nothing before it can be settled.
    std::string text = sample % 2 == 0 ? "w " : "[";
    while (text.size() < 700)
      text += random() % 25 == 0 ? now_and_then[random() % now_and_then.size()] : unclosed[random() % unclosed.size()];
    check(text);
  }
  // A bracket left open long before a "](" that code, an escape or markup keeps from opening
  // another: the "]" closes the first.
  check("[x " + repeated("words ", 60) + "`[` ](c) " + repeated("w ", 20));
  check("[x " + repeated("words ", 60) + "\\[ ](c) <a[> ](d) " + repeated("w ", 20));
  // Lines that start with punctuation, a dash, a plus sign or blanks, as paragraphs, list items or
  // quotations.
  for (int sample = 0; sample < 120; ++sample) {
    // Sample 25 takes the second start (25 % 12 is 1) and, as a multiple of 5, also a marker, the
    // second again (25 / 5 % 4 is 1): the line begins "> &w". Since 3 divides 12, start and
    // alphabet move in step, and "!w" meets the first alphabet each time.
    std::string text = std::array<const char*, 12>{"!w",  "&w", "\\w", "|w",  "=w",   "-w",
                                                   "--w", "+w", ">w",  "  w", "   w", "-x-"}[sample % 12];
    // Now and then the same behind a list marker, a quotation's or a heading's.
    if (sample % 5 == 0) text = std::array<const char*, 4>{"- ", "> ", "# ", "3. "}[sample / 5 % 4] + text;
    while (text.size() < 160) text += alphabets[sample % 3][random() % alphabets[sample % 3].size()];
    check(text);
  }
  // Lines that start with "<": markup that makes a block, a tag that makes one while only blanks
  // follow it, or a paragraph, with tags of attributes in pieces among the marks.
  {
    // A copy, since the characters added next are for this block alone.
    auto alphabet = alphabets[0];
    // Quotation marks, "=" and "/" let random text complete attributes and closing tags, or leave
    // a quoted value open to the end of the line.
    for (const char* more : {"=", "\"", "'", "/", ">", "<", "-", "a"}) alphabet.push_back(more);
    for (int sample = 0; sample < 120; ++sample) {
      // Twelve starts, ten lines each. Several stop inside the tag or its name, so the text drawn
      // next decides whether it becomes a tag, a block or mere text, and the reading has to wait.
      std::string text = std::array<const char*, 12>{"<",     "</",   "<!", "<div", "<a",   "<a b",
                                                     "<a b=", "<x-y", "<?", "<p/",  "<pre", "<b>"}[sample % 12];
      while (text.size() < 160) text += alphabet[random() % alphabet.size()];
      check(text);
    }
    // The same behind a list item's or a quotation's marker, or blanks: each start behind each.
    for (int sample = 0; sample < 30; ++sample) {
      // Marker and start are chosen by separate remainders: sample 12 takes the first marker (12 %
      // 6 is 0) and the third start (12 % 10 is 2).
      std::string text = std::array<const char*, 6>{"- ", "> ", "12. ", ">", "  ", "* "}[sample % 6];
      text += std::array<const char*, 10>{
          "<", "</", "<!", "<div", "<a b=", "<?", "<p/", "<pre", "<b>", "<span"}[sample % 10];
      while (text.size() < 160) text += alphabet[random() % alphabet.size()];
      check(text);
    }
  }
  // Lines behind markers of list items and quotations nested in each other, blanks among them and
  // a heading's marker now and then, each followed by a start of a paragraph, markup or a mark.
  {
    // Some have no blank after them, some are blanks alone, and some end in a tab, whose width
    // depends on the column it stands in. The task boxes count as such only in a list item, so
    // behind other markers they are text.
    const std::vector<std::string> markers = {"- ", "> ",  ">", "1. ", "12) ", "* ",  "+ ",   " ",    "  ",  "   ",
                                              "# ", "## ", "-", "\t",  "-\t",  ">\t", "1.\t", "[ ] ", "[x] "};
    for (int sample = 0; sample < 120; ++sample) {
      std::string text;
      // The bound is included, so a line gets one to three markers: sample 5 has 5 % 3 = 2 and
      // draws three.
      for (int depth = 0; depth <= sample % 3; ++depth) text += markers[random() % markers.size()];
      text += std::array<const char*, 8>{"w", "<b>", "<div", "*", "-", "**x", "`", "["}[sample % 8];
      while (text.size() < 160) text += alphabets[sample % 3][random() % alphabets[sample % 3].size()];
      check(text);
    }
  }
  // The same followed by a character past ASCII, white space among them, or by a mark and one.
  {
    // The empty one puts the character first on the line. "-", "#" and "2." come without a blank,
    // and a no-break space after them does not make up for it, as in the cases of the first test
    // that are no list item and no heading.
    const std::vector<std::string> markers = {"- ", "> ", ">", "1. ", "* ", "  ", "# ", "-\t", "", "-", "#", "2."};
    const std::vector<std::string> starts = {"\u00A0",  "\u2003",   "\u3000", "\u00E9",   "\u65E5", "\u00A0\u00A0",
                                             "\u00A0*", "\u00A0- ", "\uFEFF", "\xC2\x85", "\xFF"};
    // Eleven starts, six lines each. As 11 and 3 share no factor, each start meets each of the
    // three alphabets twice.
    for (int sample = 0; sample < 66; ++sample) {
      std::string text = markers[random() % markers.size()] + starts[sample % starts.size()];
      while (text.size() < 160) text += alphabets[sample % 3][random() % alphabets[sample % 3].size()];
      check(text);
    }
  }
  // Lines of indented code, and headings whose text starts with a mark, a list marker, a link or
  // "#", after blanks or a tab.
  for (int sample = 0; sample < 120; ++sample) {
    // The first four make indented code; in "  \t" the tab reaches the fourth column, which is
    // enough. The other eight are headings whose text begins with what would be a marker or a rule
    // elsewhere, or with a "#" that could still prove to be a closing run.
    std::string text = std::array<const char*, 12>{"    w", "\tw",    "  \t", "     ", "#\tw",  "# - ",
                                                   "# [",   "## 1. ", "# #",  "#  >",  "# ***", "# \t`"}[sample % 12];
    while (text.size() < 160) text += alphabets[sample % 3][random() % alphabets[sample % 3].size()];
    check(text);
  }
  // Lines of stars, dashes or underscores and blanks, a rule until something else comes, if it comes.
  for (int sample = 0; sample < 90; ++sample) {
    const std::string mark = std::array<const char*, 3>{"*", "_", "-"}[sample % 3];
    // Drawn from these alone, the line stays a possible rule to its end. Nothing drawn from
    // `others` can stand in a rule of this mark: for stars the third last is an underscore, for
    // the other two marks a star.
    const std::vector<std::string> rules = {mark, " ", "\t", mark + mark, mark + " "};
    const std::vector<std::string> others = {"x", "\x01", "[", "`", mark == "*" ? "_" : "*", "+"};
    std::string text = mark;
    // Only the star lines (sample % 3 is 0) ever draw from `others`, about once in 40; underscores
    // and dashes stay with marks and blanks. The && also spares the other lines that draw of the
    // generator, so changing the order of the conditions changes the lines that follow.
    while (text.size() < 160)
      text += sample % 3 == 0 && random() % 40 == 0 ? others[random() % others.size()] : rules[random() % rules.size()];
    check(text);
  }
  // The same behind markers of list items and quotations.
  for (int sample = 0; sample < 45; ++sample) {
    const std::string mark = std::array<const char*, 3>{"*", "_", "-"}[sample % 3];
    const std::vector<std::string> rules = {mark, " ", "\t", mark + mark, mark + " "};
    const std::vector<std::string> others = {"x", "\x01", "[", "`", mark == "*" ? "_" : "*", "+"};
    // Three marks and five openings share no factor, so the 45 samples try each of the 15 pairs
    // three times. Behind a bullet, a star or dash may be a further list item as well as part of a
    // rule.
    std::string text = std::array<const char*, 5>{"- ", "> ", "1. ", "> - ", "*\t"}[sample % 5] + mark;
    // Unlike the loop above, lines of all three marks may draw something that ends the rule.
    while (text.size() < 160)
      text += random() % 40 == 0 ? others[random() % others.size()] : rules[random() % rules.size()];
    check(text);
  }
  // Web addresses among words, marks and decoration: the last word makes the line one of links
  // alone or of links and words, back and forth.
  const std::vector<std::string> addresses = {"https://a.b/c",
                                              "www.x.yz",
                                              "me@b.co",
                                              " ",
                                              " ",
                                              "  ",
                                              "\t",
                                              "-",
                                              "*",
                                              "1.",
                                              "(",
                                              ")",
                                              ",",
                                              ".",
                                              "!",
                                              "x",
                                              "ab",
                                              "http",
                                              "://",
                                              "/",
                                              "?q=1",
                                              "#f",
                                              "[",
                                              "](",
                                              "<",
                                              ">",
                                              "\u00E9",
                                              "-x-",
                                              "localhost:80/"};
  // Pieces such as "http" and "://" can join into an address, and "x" drawn after one lengthens it
  // or spoils it. The single blank stands in the list twice, so it is drawn twice as often as any
  // other piece and words come to an end.
  for (int sample = 0; sample < 100; ++sample) {
    std::string text = sample % 2 == 0 ? "https://w.x/" : "- www.w.x";
    while (text.size() < 160) text += addresses[random() % addresses.size()];
    check(text);
  }
}

// The size is several times the cap, so the output changes over in the middle of the loop: 16
// pieces are 1,048,336 bytes and still fit, the 17th passes 1 MiB. Lines kept as raw text until
// then must end up in the same head, tail and count as those that come after.
TEST(OutputTail, FiveMegabytesKeepTheHeadAMarkerAndTheRollingTail) {
  OutputTail out;
  std::string all;
  size_t n = 0;
  while (all.size() < 5 * 1024 * 1024) all += "line " + std::to_string(n++) + "\n";
  // Pieces that cut lines in the middle, as a process writes them.
  for (size_t pos = 0; pos < all.size(); pos += 65521) dovek_tui::tail::append_capped(out, all.substr(pos, 65521));
  EXPECT_TRUE(out.capped);
  // Once capped, the whole text is let go. What stays is the head, the tail and the current line,
  // however much more arrives.
  EXPECT_TRUE(out.raw.empty());
  // A line cut between two pieces counts once, when its line feed comes.
  EXPECT_EQ(out.line_count, n);
  EXPECT_EQ(out.head.size(), 50u);
  EXPECT_EQ(out.tail.size(), 50u);
  auto shown = out.lines();
  // 50 lines of the head, the marker, 50 of the tail.
  ASSERT_EQ(shown.size(), 101u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 50), numbered(0, 50));
  // The marker counts what is left out, n less the 100 lines shown, and not the total.
  EXPECT_EQ(shown[50], "\u2026 +" + std::to_string(n - 100) + " lines");
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 51, shown.end()), numbered(n - 50, n));

  // A partial last line shows after the tail and counts.
  dovek_tui::tail::append_capped(out, "half");
  shown = out.lines();
  EXPECT_EQ(shown.back(), "half");
  // The open line counts as one more, n + 1 in all, and is shown besides the 100 kept ones. That
  // leaves n - 100 dropped, the same number as before it came.
  EXPECT_EQ(shown[50], "\u2026 +" + std::to_string(n + 1 - 101) + " lines");
}

TEST(OutputTail, WholeUpToTheCapThenHeadAndTail) {
  OutputTail out;
  std::string mib;
  size_t lines = 0;
  while (mib.size() + 12 <= dovek_tui::tail::kOutputCapBytes) mib += "l" + std::to_string(lines++) + "\r\n";
  // Lines are added only while 12 bytes are free, and the longest here has 9 (a letter, six
  // digits, carriage return and line feed). So 3 to 11 bytes remain, and filling them gives
  // exactly the cap with no line feed at the end.
  mib.resize(dovek_tui::tail::kOutputCapBytes, 'x');  // the last line stays open
  dovek_tui::tail::append_capped(out, mib);
  // The cap itself still counts as whole; only a byte beyond it changes the store over.
  EXPECT_FALSE(out.capped);
  // Completed lines only: the filling has no line feed yet, so it is in `partial` instead, and
  // shows as the one line more that lines() gives.
  EXPECT_EQ(out.line_count, lines);
  EXPECT_TRUE(out.partial);
  EXPECT_EQ(out.lines().size(), lines + 1);
  // The carriage return before the line feed is not part of the shown line.
  EXPECT_EQ(out.lines()[0], "l0");
  // This byte does two things at once: it passes the cap, so the head and tail are filled from the
  // text held so far, and it completes the last line, which the count and `partial` must both
  // reflect.
  dovek_tui::tail::append_capped(out, "\n");
  EXPECT_TRUE(out.capped);
  EXPECT_FALSE(out.partial);
  EXPECT_EQ(out.line_count, lines + 1);
  EXPECT_EQ(out.head.front(), "l0");
  // How many bytes of filling there were depends on the lines before them, so the line is compared
  // with one of its own length.
  EXPECT_EQ(out.tail.back(), std::string(out.tail.back().size(), 'x'));
}

TEST(OutputTail, HiddenSuffixAndTheMarkerCount) {
  OutputTail out;
  out.hidden_suffix = 2;
  // The cap is on bytes, so a single line without any line feed passes it too.
  dovek_tui::tail::append_capped(out, std::string(dovek_tui::tail::kOutputCapBytes + 1, 'a'));
  ASSERT_TRUE(out.capped);
  // Starting out as capped sends each line straight to the head and tail, with no need for a
  // mebibyte of text first.
  out = OutputTail{.capped = true, .hidden_suffix = 2};
  std::string text;
  for (auto& l : numbered(0, 200)) text += l + "\n";
  dovek_tui::tail::append_capped(out, text);
  auto shown = out.lines();
  ASSERT_EQ(shown.size(), 101u);
  EXPECT_EQ(shown[49], "line 49");
  // 198 lines to display less the 100 shown; the two hidden lines are not counted as dropped.
  EXPECT_EQ(shown[50], "\u2026 +98 lines");
  EXPECT_EQ(shown[51], "line 148");
  EXPECT_EQ(shown[100], "line 197");
  // Fewer lines than the suffix show nothing.
  OutputTail small{.hidden_suffix = 2};
  dovek_tui::tail::append_capped(small, "a\nb\n");
  // Both lines fall to the suffix of 2. This store is not capped, so the suffix applies to whole
  // output as well.
  EXPECT_TRUE(small.lines().empty());
}

// A bounded store also needs bounded lines, or one line without end would undo the cap.
TEST(OutputTail, OneHugeLineAfterTheCapIsKeptAsHeadAndTail) {
  OutputTail out{.capped = true};
  dovek_tui::tail::append_capped(out, std::string(20000, 'z') + "\n");
  ASSERT_EQ(out.head.size(), 1u);
  // The omitted count is exact: 5,041 + 9,918 + 5,041 = 20,000, and the line feed is not part of
  // it.
  EXPECT_EQ(out.head[0], std::string(5041, 'z') + "... 9918 bytes omitted ..." + std::string(5041, 'z'));
}

// One string for a unit: its kind as a number, then its lines in brackets. The expectations below
// write the numbers out, so they follow the order of BlockKind: 1 is an assistant block, 2 one
// after successful tool calls, 3 a continuation.
std::vector<std::string> unit_texts(const std::vector<TailUnit>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) {
    std::string s = std::to_string(static_cast<int>(u.kind)) + ":";
    for (const auto& l : u.lines) s += "[" + plain(l) + "]";
    out.push_back(s);
  }
  return out;
}

TEST(TailAccumulator, BulletAfterFinishAndContinuation) {
  TailAccumulator acc;
  // Before the first finish() a line gets two blanks in place of the bullet, though the unit is an
  // assistant block all the same.
  EXPECT_EQ(unit_texts(acc.push_assistant_text("never\n")), (std::vector<std::string>{"1:[  never]"}));
  (void)acc.finish();
  // Only the line ended by a line feed comes back as a unit; "abc" stays pending.
  auto units = acc.push_assistant_text("word\nabc");
  EXPECT_EQ(unit_texts(units), (std::vector<std::string>{"1:[• word]"}));
  EXPECT_TRUE(units[0].lines[0].spans[0].style.add & modifier::kDim);
  ASSERT_TRUE(acc.partial_line());
  // The live line has neither bullet nor blanks; whoever draws it puts the prefix in front, as the
  // live-row tests do.
  EXPECT_EQ(plain(*acc.partial_line()), "abc");
  // The pending "abc" is joined to the rest before the line is finished. The block has already
  // begun, so this is a continuation with blanks in front.
  EXPECT_EQ(unit_texts(acc.push_assistant_text("def\n")), (std::vector<std::string>{"3:[  abcdef]"}));
  // The text ended with a line feed, so nothing is unfinished and there is no live line, rather
  // than an empty one.
  EXPECT_FALSE(acc.partial_line());
  (void)acc.finish();
  // Blank lines before the first text are dropped and do not use up the bullet.
  EXPECT_EQ(unit_texts(acc.push_assistant_text("\n\nfirst\n")), (std::vector<std::string>{"1:[• first]"}));
}

TEST(TailAccumulator, EscapeSequencesShowNeitherLiveNorFinished) {
  // The escapes arrive cut into pieces, as a model streams them.
  const std::vector<std::string> deltas = {
      "\x1b]52;c;SGVsbG8=", "\x07\x1b[2", "J\x1b]8;;https://exa", "mple.com\x07link\x1b]8;;\x07 \x1b]0;ti", "tle\x07",
      "visible-marker-end"};
  TailAccumulator acc;
  (void)acc.finish();
  std::vector<std::string> live;
  for (const auto& d : deltas) {
    // No delta holds a line feed, so nothing may be finished yet.
    EXPECT_TRUE(acc.push_assistant_text(d).empty());
    live.push_back(acc.partial_line() ? plain(*acc.partial_line()) : "");
  }
  // An unfinished sequence shows nothing while it waits for its end, instead of its first bytes
  // flashing up. The blank after "link" is held back too, and appears once text follows it.
  EXPECT_EQ(live, (std::vector<std::string>{"", "", "", "link", "link", "link visible-marker-end"}));
  auto units = acc.push_assistant_text("\n");
  EXPECT_EQ(unit_texts(units), (std::vector<std::string>{"1:[• link visible-marker-end]"}));
  // Two columns of bullet and 23 of text. Left-over bytes of a sequence would make the line wider,
  // even where they do not show.
  EXPECT_EQ(units[0].lines[0].width(), 25u);
}

TEST(TailAccumulator, StreamedTableIsHeldUntilItsFirstLineWithoutABar) {
  TailAccumulator acc;
  (void)acc.finish();
  EXPECT_TRUE(acc.push_assistant_text("| a | b |\n").empty());
  EXPECT_TRUE(acc.push_assistant_text("|---|---|\n| 1 | 2 |\n").empty());
  ASSERT_TRUE(acc.partial_line());
  // With no unfinished line, the last held row stands in as the live one, so a table does not seem
  // to hang while it is held back.
  EXPECT_EQ(plain(*acc.partial_line()), "| 1 | 2 |");
  auto units = acc.push_assistant_text("after **it**\n");
  // The rows come out as typed, since a separator row read as markdown would not stay as it is.
  // The line that ended the table is markdown again and has lost its stars. All four form one
  // unit, with the bullet on the first.
  EXPECT_EQ(unit_texts(units), (std::vector<std::string>{"1:[• | a | b |][  |---|---|][  | 1 | 2 |][  after it]"}));
  // Verbatim rows are one unstyled span behind the prefix.
  EXPECT_EQ(units[0].lines[1].spans.size(), 2u);
  // A bar line that never becomes a table is markdown.
  EXPECT_TRUE(acc.push_assistant_text("x | y\n").empty());
  // The line after "x | y" is no separator row, so the held line was no table after all. It comes
  // out ahead of "plain", in the order in which the two arrived.
  EXPECT_EQ(unit_texts(acc.push_assistant_text("plain\n")), (std::vector<std::string>{"3:[  x | y][  plain]"}));
}

TEST(TailAccumulator, TextAfterASuccessfulRunAndNotices) {
  TailAccumulator acc;
  (void)acc.finish();
  acc.tool_call_ended(/*success=*/true);
  acc.tool_call_ended(/*success=*/true);
  // Kind 2, as the run before this text had no failure in it.
  EXPECT_EQ(unit_texts(acc.push_assistant_text("done\n")), (std::vector<std::string>{"2:[• done]"}));
  // A notice is a block of its own with a bullet, even straight after assistant text, and has no
  // need of a line feed.
  auto units = acc.push_notice("note");
  EXPECT_EQ(unit_texts(units), (std::vector<std::string>{"1:[• note]"}));
  (void)acc.finish();
  acc.tool_call_ended(/*success=*/true);
  // One failure settles the run: the success after it does not bring back kind 2. The finish()
  // before these calls ended the earlier run, so its successes have no part in this.
  acc.tool_call_ended(/*success=*/false);
  acc.tool_call_ended(/*success=*/true);
  EXPECT_EQ(unit_texts(acc.push_assistant_text("after failure\n")), (std::vector<std::string>{"1:[• after failure]"}));
  // The text ended with a line feed and was returned already, so the end of the turn has nothing
  // left to give, not even an empty unit.
  EXPECT_EQ(unit_texts(acc.finish()), std::vector<std::string>{});
}

TEST(UserMessage, SkillMentionsAndShade) {
  // Pins the colours expected below, which would otherwise depend on the theme found at run time.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
  std::string text = "/review this\nand /review that";
  // Ranges are byte offsets into the whole message, not into a line: the first line and its line
  // feed take 13 bytes and "and " four more, so the second mention starts at 17. The last range
  // covers "this", which does not read "/wrong", and must be ignored.
  auto lines = dovek_tui::tail::user_submit_lines_with_skill_mentions(text, {{.start = 0, .end = 7, .name = "review"},
                                                                             {.start = 17, .end = 24, .name = "review"},
                                                                             {.start = 8, .end = 12, .name = "wrong"}});
  ASSERT_EQ(lines.size(), 2u);
  // Arrow, mention, rest. Had the mention with the wrong name been taken, " this" would be in two
  // spans.
  ASSERT_EQ(lines[0].spans.size(), 3u);
  EXPECT_EQ(lines[0].spans[0].text, "\u2192 ");
  EXPECT_EQ(lines[0].spans[0].style.add, modifier::kBold | modifier::kDim);
  EXPECT_EQ(lines[0].spans[1].text, "/review");
  EXPECT_EQ(lines[0].spans[1].style.fg, (Color{dovek_tui::custom_terminal::buffer::Rgb{101, 173, 219}}));
  EXPECT_EQ(lines[0].spans[2].text, " this");
  EXPECT_EQ(plain(lines[1]), "  and /review that");
  // The spans are the blanks, "and ", the mention and " that". The offset of 17 has to be turned
  // into a place within the second line to find it.
  EXPECT_EQ(lines[1].spans[2].text, "/review");
  EXPECT_EQ(lines[1].style.bg, Color{Indexed{236}});
  // Takes the override back, so that tests run after this one see the theme they would see alone.
  dovek_tui::theme::set_override(std::nullopt);
}

}  // namespace

namespace {

TEST(TailFeed, ToolCallsWaitForTheirRunAndPlansShowElsewhere) {
  auto start = [](std::string id, std::string name, std::string args) {
    return wire_event(
        v1::ToolCallStart{.call_id = std::move(id), .name = std::move(name), .arguments_json = std::move(args)});
  };
  auto end = [](std::string id, std::string name, std::string content) {
    return wire_event(v1::ToolCallEnd{
        .call_id = std::move(id), .name = std::move(name), .success = true, .content = std::move(content)});
  };
  dovek_tui::tail::TailAccumulator acc;
  // A plan call is followed like the others but adds no unit to the result below.
  EXPECT_TRUE(acc.feed(start("p", "update_plan", "{}")).empty());
  EXPECT_TRUE(acc.feed(start("r", "grep", R"({"pattern":"x"})")).empty());
  EXPECT_TRUE(acc.feed(start("q", "lookup", "{}")).empty());
  // An end for an unknown call changes nothing; the run waits for every call.
  EXPECT_TRUE(acc.feed(end("zz", "x", "?")).empty());
  EXPECT_TRUE(acc.feed(end("p", "update_plan", "ok")).empty());
  // The plan and the search have both ended, yet nothing comes out, because "lookup" started in
  // the same run and is still open.
  EXPECT_TRUE(acc.feed(end("r", "grep", "hit")).empty());
  // A call still running when the turn ends is dropped; the Explored group comes out at the end.
  const auto units = acc.finish();
  // Of three calls one unit is left: the plan gives none, and the call that never ended is dropped
  // rather than shown as finished.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].kind, BlockKind::ToolCell);
  // A heading and a single summary line, for the one search in the group.
  ASSERT_EQ(units[0].lines.size(), 2u);
  EXPECT_EQ(units[0].lines[1].spans[1].text, "Search ");
  // Also empty of the call that never ended, or it would show as running in the next turn.
  EXPECT_TRUE(acc.open_tools().empty());
}

}  // namespace

namespace {

TEST(TailFeed, AToolCallsArgumentsAreReadAndAnUnknownSurfaceIsNative) {
  struct Case {
    std::string arguments_json;
    int32_t surface;
    dovek_formats::json::Value arguments;
    // What the stored call must hold: 2 and 3 are kept, while 0 and 7, which are not known, both
    // become 1.
    uint8_t drawn_surface;
  } cases[] = {{R"({"a":1} )", 3, *dovek_formats::json::parse(R"({"a":1})"), 3},
               {R"({"a":1} x)", 7, dovek_formats::json::Value(R"({"a":1} x)"), 1},
               {"{}", 2, *dovek_formats::json::parse("{}"), 2},
               {"{}", 0, *dovek_formats::json::parse("{}"), 1}};
  // In the first case the blank after the object is allowed. In the second, the text after it
  // makes the whole no valid JSON, so the arguments are kept as a string with the exact text
  // instead of being lost.
  for (const auto& c : cases) {
    dovek_tui::tail::TailAccumulator acc;
    (void)acc.feed(wire_event(v1::ToolCallStart{
        .call_id = "c", .name = "n", .arguments_json = c.arguments_json, .surface = v1::ToolSurface{c.surface}}));
    // Has to hold before the first entry is read; the call has only started, so it must still be
    // open.
    ASSERT_EQ(acc.open_tools().size(), 1u) << c.arguments_json;
    EXPECT_EQ(acc.open_tools()[0].arguments, c.arguments) << c.arguments_json;
    EXPECT_EQ(acc.open_tools()[0].surface, c.drawn_surface) << c.surface;
  }
}

TEST(TailFeed, ACutOutputEndsWithItsNoteAndHidesNoLines) {
  v1::ToolCallEnd end{.call_id = "c",
                      .name = "n",
                      .success = true,
                      .content = "out",
                      .total_bytes = 9,
                      .truncated = true,
                      .ui_hidden_suffix_lines = 2,
                      .shell_command = std::nullopt};
  auto cut = dovek_tui::tail::ended_output(end);
  // The content does not end with a line feed, so one is put in to give the note a line of its
  // own.
  EXPECT_EQ(cut.raw, "out\n(\u2026 the rest of this output shows in the transcript, Ctrl+T, once the turn ends)");
  // The end asked for two hidden lines. Applied to a cut output they would take away the note
  // itself, which is the last line.
  EXPECT_EQ(cut.hidden_suffix, 0);
  end.truncated = false;
  // More than fits in the 8-bit field: simply narrowed, 300 would become 44. It has to be limited
  // to 2 before it is stored.
  end.ui_hidden_suffix_lines = 300;
  auto whole = dovek_tui::tail::ended_output(end);
  EXPECT_EQ(whole.raw, "out");
  EXPECT_EQ(whole.hidden_suffix, 2) << "two hidden lines at most";
}

TEST(TailFeed, ACredentialFillIsANoticeAndACanvasIsAssistantText) {
  struct Case {
    int32_t status;
    const char* text;
  } fills[] = {{2, "Login filled; form not submitted · https://a.example"},
               {3, "Login saved, but filling failed · https://a.example"},
               {4, "Login fill cancelled; check the browser · https://a.example"},
               {0, "Login fill outcome not yet confirmed · https://a.example"}};
  // The status 0 stands for an outcome not known, and its text says so rather than claiming
  // success or failure.
  for (const auto& c : fills) {
    dovek_tui::tail::TailAccumulator acc;
    const auto units = acc.feed(wire_event(v1::BrowserCredentialFill{.source_call_id = "s",
                                                                     .origin = "https://a.example",
                                                                     .status = v1::CredentialFillStatus{c.status},
                                                                     .filled_fields = 1}));
    // One event gives its notice at once, with the bullet although finish() has not run on this
    // accumulator.
    ASSERT_EQ(units.size(), 1u) << c.text;
    ASSERT_EQ(units[0].lines.size(), 1u) << c.text;
    EXPECT_EQ(plain(units[0].lines[0]), std::string("\u2022 ") + c.text);
  }
  const auto canvas = wire_event(v1::CanvasReference{.id = "i", .title = "Sketch", .path = "/w/c"});
  const auto text = dovek_tui::tail::assistant_text(canvas);
  ASSERT_TRUE(text);
  // The line feed makes feed() finish the line straight away; without it the summary would stay
  // pending and take in the text that follows.
  EXPECT_TRUE(text->ends_with("\n"));
  dovek_tui::tail::TailAccumulator acc;
  const auto units = acc.feed(canvas);
  ASSERT_FALSE(units.empty());
  EXPECT_NE(plain(units[0].lines[0]).find("Sketch"), std::string::npos) << plain(units[0].lines[0]);
  // Reasoning is not part of the reply, so there is no text at all, as opposed to an empty one.
  EXPECT_FALSE(dovek_tui::tail::assistant_text(wire_event(v1::ReasoningText{"r"})));
}

// A canvas receipt that comes while the model's line is still open is an entry of its own, and
// the text after it starts another.
TEST(TailFeed, ACanvasReceiptDoesNotContinueTheOpenLine) {
  dovek_tui::tail::TailAccumulator acc;
  (void)acc.finish();  // a reply after an earlier one starts with the bullet
  std::vector<std::string> shown;
  // Gathers the lines of all units over several events, so that the final comparison covers their
  // order across calls as well.
  auto take = [&](std::vector<TailUnit> units) {
    for (const auto& u : units)
      for (const auto& l : u.lines) shown.push_back(plain(l));
  };
  // No line feed, so the sentence stays open when the next event arrives.
  take(acc.feed(wire_event(v1::AssistantText{"Slow turn 0 started."})));
  EXPECT_TRUE(shown.empty());
  // The open sentence has to be finished first and the summary put behind it as a new entry;
  // merely appended, the summary would run on in the same line.
  take(acc.feed(wire_event(v1::CanvasReference{.id = "i", .title = "Canvas", .path = "/tmp/some folder"})));
  take(acc.feed(wire_event(v1::AssistantText{"End 0.\n"})));
  // Three bullets: with blanks in front of the second or third line, that line would read as a
  // continuation of the entry above it.
  EXPECT_EQ(shown, (std::vector<std::string>{"\u2022 Slow turn 0 started.", "\u2022 Canvas: Canvas (/tmp/some folder)",
                                             "\u2022 End 0."}));
}

}  // namespace

}  // namespace dovek_tui
