#include "dovek-tui/text/wrap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace dovek_tui::text {

namespace {

using namespace dovek_tui::text;

std::vector<std::string> wrap(std::string_view text, size_t width, WrapSettings s = {}) {
  std::vector<std::string> out;
  for (auto r : wrap_ranges(text, width, s)) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

WrapSettings first_fit_ascii() {
  WrapSettings s;
  s.wrap_algorithm = WrapAlgorithm::FirstFit;
  s.word_separator = WordSeparator::AsciiSpace;
  s.word_splitter = WordSplitter::NoHyphenation;
  return s;
}

TEST(WrapRanges, Table) {
  using V = std::vector<std::string>;
  WrapSettings no_break = first_fit_ascii();
  no_break.break_words = false;
  WrapSettings hyphens = first_fit_ascii();
  hyphens.word_splitter = WordSplitter::HyphenSplitter;
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    WrapSettings settings;
    V lines;
  } cases[] = {
      {"fits", "hello world", 20, first_fit_ascii(), {"hello world"}},
      {"first fit", "aaa bb cc ddd", 6, first_fit_ascii(), {"aaa bb", "cc ddd"}},
      {"empty", "", 5, first_fit_ascii(), {""}},
      {"line feeds end lines", "ab\n\ncd", 5, first_fit_ascii(), {"ab", "", "cd"}},
      {"leading spaces stay", "  ab cd", 5, first_fit_ascii(), {"  ab", "cd"}},
      {"long word broken", "abcdefghij", 4, first_fit_ascii(), {"abcd", "efgh", "ij"}},
      {"long word kept", "xx abcdefghij yy", 4, no_break, {"xx", "abcdefghij", "yy"}},
      {"wide characters",
       "\u4f60\u597d\u4f60\u597d\u4f60",
       4,
       first_fit_ascii(),
       {"\u4f60\u597d", "\u4f60\u597d", "\u4f60"}},
      {"wide straddling the width", "a\u4f60\u597d", 4, first_fit_ascii(), {"a\u4f60", "\u597d"}},
      {"combining marks stay with their letter",
       "e\u0301e\u0301e\u0301",
       2,
       first_fit_ascii(),
       {"e\u0301e\u0301", "e\u0301"}},
      {"hyphen split", "well-known fact", 6, hyphens, {"well-", "known", "fact"}},
      {"unicode breaks between ideographs", "\u4f60\u597d\u4f60", 4, WrapSettings{}, {"\u4f60\u597d", "\u4f60"}},
      {"crlf",
       "ab\r\ncd",
       5,
       [] {
         auto s = first_fit_ascii();
         s.line_ending = LineEnding::CrLf;
         return s;
       }(),
       {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width, c.settings), c.lines) << c.name;
}

TEST(WrapRanges, OptimalFitEvensOutLines) {
  // First fit leaves a ragged middle; the optimal fit moves the short word down.
  std::string text = "aaaa bbbbb c dddd eee";
  auto ff = first_fit_ascii();
  EXPECT_EQ(wrap(text, 7, ff), (std::vector<std::string>{"aaaa", "bbbbb c", "dddd", "eee"}));
  auto of = ff;
  of.wrap_algorithm = WrapAlgorithm::OptimalFit;
  EXPECT_EQ(wrap(text, 7, of), (std::vector<std::string>{"aaaa", "bbbbb", "c dddd", "eee"}));
}

// Texts of pieces drawn from `alphabet`, grown one character at a time: after every character the
// last lines are those of the whole text wrapped again.
void expect_growing_lines_of_whole_text(const std::vector<std::string>& alphabet, unsigned seed,
                                        const WrapSettings& settings = {}) {
  std::mt19937 random(seed);
  for (int sample = 0; sample < 300; ++sample) {
    std::string text;
    while (text.size() < 240) text += alphabet[random() % alphabet.size()];
    for (size_t width : {1, 3, 7, 16}) {
      GrowingWrap growing(width, settings, /*rows=*/4);
      for (size_t end = 0; end <= text.size(); ++end) {
        if (!dovek_text::is_char_boundary(text, end)) continue;
        const std::string_view prefix = std::string_view(text).substr(0, end);
        growing.update(prefix);
        auto last = growing.last(4);
        if (!last) continue;
        std::vector<ByteRange> whole;
        for (auto r : wrap_ranges(prefix, width, settings))
          if (r.start != r.end) whole.push_back(r);
        if (whole.empty() && !prefix.empty()) continue;
        if (whole.size() > 4) whole.erase(whole.begin(), whole.end() - 4);
        if (prefix.empty()) whole = {ByteRange{0, 0}};
        ASSERT_EQ(*last, whole) << "\"" << prefix << "\" at width " << width;
      }
    }
  }
}

// A line that grows piece by piece has, after every piece, the last lines of the whole line wrapped
// again, whatever quotation marks, brackets, marks and ideographs stand around its spaces.
TEST(GrowingWrap, LastLinesAreThoseOfTheWholeText) {
  const std::vector<std::string> alphabet = {
      "a", "bc", "1", " ", " ", "  ", "\u00AB", "\u00BB", "\u201C", "\u201D", "\u2018", "\u2019", "\"",    "'",
      "(", ")",  "[", "-", "!", "%",  "$",      "/",      "\u65E5", "\u0301", "\u3010", "\u300D", "\u00A0"};
  expect_growing_lines_of_whole_text(alphabet, 7);
}

// Words separated at ASCII spaces alone, neither broken nor split at their hyphens, as a line of
// links is wrapped, whatever they start with: quotation marks, brackets, signs and marks.
TEST(GrowingWrap, LastLinesOfWholeWordsBetweenAsciiSpaces) {
  const WrapSettings whole_words{
      .break_words = false, .word_separator = WordSeparator::AsciiSpace, .word_splitter = WordSplitter::NoHyphenation};
  const std::vector<std::string> alphabet = {
      "a", "bc", "1", " ",      " ",      "  ",     "\t",     "\"",     "'",      "(",
      ")", "[",  "]", "<",      ">",      "-",      "!",      "%",      "/",      ".",
      ",", "*",  "_", "\u00AB", "\u201C", "\u201D", "\u65E5", "\u0301", "\u00A0", "https://x.y/z"};
  expect_growing_lines_of_whole_text(alphabet, 11, whole_words);
}

// Words that start with the ASCII signs of markup after spaces, beside the quotation marks,
// brackets and marks that the line-break rules look back across spaces for.
TEST(GrowingWrap, LastLinesOfWordsThatStartWithSigns) {
  expect_growing_lines_of_whole_text(
      {"a", "1",  " ", " ", "  ", "*", "_", "<",  ">", "$", "%", "+", "#", "=", "~", "@",      "&",      "`",
       "^", "\\", "[", "(", "{",  "]", ")", "\"", "'", "!", "?", ".", "|", "-", "/", "\u00AB", "\u201C", "\u0301"},
      23);
}

// Images and brackets left open between words, brackets and exclamation marks: the line breaks
// between an exclamation mark and a bracket, and only a long word's cut falls between two brackets.
TEST(GrowingWrap, LastLinesOfImageMarks) {
  expect_growing_lines_of_whole_text(
      {"![", "a", " ", "!", "[", "[[", "![a ", "\"", "(", "{", "]", "!!", "?", "\u00AB", "1", "$"}, 11);
}

// Words of other scripts between spaces (Cyrillic, Greek, accented Latin, Hebrew, Arabic, Hangul,
// kana) with the brackets, quotation marks, marks and spaces around them.
TEST(GrowingWrap, LastLinesOfWordsInOtherScripts) {
  expect_growing_lines_of_whole_text({"\u0436", "\u0416\u0438",
                                      "\u03B1", "\u00E9",
                                      "\u05D0", "\u0627",
                                      "\uC548", "\u1100\u1161",
                                      "\u3042", "a",
                                      " ",      " ",
                                      "  ",     "\u00AB",
                                      "\u00BB", "\u201C",
                                      "(",      ")",
                                      "\u0301", "-",
                                      "\u3010", "\u00A0",
                                      "1",      "\u0E2A"},
                                     11);
}

// Thai words, which a dictionary splits, in runs between spaces, brackets and quotation marks.
TEST(GrowingWrap, LastLinesOfThaiText) {
  expect_growing_lines_of_whole_text({"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", "\u0E04\u0E23\u0E31\u0E1A",
                                      "\u0E20\u0E32\u0E29\u0E32", "\u0E44\u0E17\u0E22", "\u0E19\u0E35\u0E49",
                                      "\u0E04\u0E37\u0E2D", " ", " ", "  ", "a", "(", ")", "\u201C", "1", "\u0E2A"},
                                     13);
}

// Lines without spaces, whose words meet at slashes, commas, tabs, dashes, brackets, no-break
// spaces, quotation marks, figures and marks, or that no break opportunity cuts at all, such as
// runs of closing brackets.
TEST(GrowingWrap, LastLinesOfLinesWithoutSpaces) {
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "bc", "1", "23", "/", ",", ".", "\t", "-", "_", "+", "=", "$", "%", "#", ":", "?"},
      {"a", "1", "23", "\\", "$", "+", "%", "\u00A3", "\u20AC", "(", ")", "[", "]",
       ".", ",", "/",  "-",  ":", "'", "*", "&",      "@",      "|", "~", "<", ">"},
      {"a",      "Z9",     "(",      ")",      "[",      "]",      "{", "}",  "\u00A0", "\u2014",
       "\u2013", "\u2026", "\u00AB", "\u00BB", "\u201C", "\u201D", "'", "\"", "!",      "\u3000"},
      {"\u65E5",     "\u672C",
       "\u3002",     "\u3001",
       "\u300C",     "\u300D",
       "\u30FC",     "\u3042",
       "\uC548",     "\u1100\u1161",
       "\u05D0",     "\u05D1-",
       "\u0627",     "\u0301",
       "\u200D",     "\U0001F44D",
       "\U0001F3FD", "\U0001F1EB\U0001F1F7",
       "\U0001F1E9", "\u0E2A\u0E27\u0E31",
       "a",          "1",
       "/"},
      {")", "]", "}",      "))",     "]]",     ")]}",    "1", "%", "$",      "\u00A3", "a",
       "(", "[", "\u3001", "\u30FC", "\u3005", "\u00A0", "!", ",", "\u0301", "\u201D"},
  };
  unsigned seed = 17;
  for (const auto& alphabet : alphabets) expect_growing_lines_of_whole_text(alphabet, seed++);
}

}  // namespace

}  // namespace dovek_tui::text
