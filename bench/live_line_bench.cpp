// One long reply line with no line feed, streamed in many small pieces, each piece followed by the
// live rows of the chat's viewport as a draw builds them. The cost of a piece must stay that of
// the piece: 4n pieces cost about four times n pieces, not sixteen.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-chat/app/turn/live_activity.h"
#include "dovek-tui/tail.h"

namespace dovek_bench {

namespace {

void stream_pieces(benchmark::State& state, const std::vector<std::string>& pieces, bool fence = false) {
  const auto count = static_cast<size_t>(state.range(0));
  size_t rows = 0;
  for (auto _ : state) {
    dovek_tui::tail::TailAccumulator acc;
    (void)acc.finish();
    if (fence) (void)acc.push_assistant_text("```\n");
    for (size_t i = 0; i < count; ++i) {
      (void)acc.push_assistant_text(pieces[i % pieces.size()]);
      rows += dovek_chat::app::turn::live_activity_lines(acc, 80, std::nullopt).size();
    }
    benchmark::DoNotOptimize(acc.finish());
  }
  state.counters["pieces"] = static_cast<double>(count);
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// Words and punctuation, the pieces cutting words as a model's tokens do.
void BM_LongLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"stream", "ing ", "the ", "rep", "ly, ", "word ", "by ", "wo", "rd; "});
}
BENCHMARK(BM_LongLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One word without a space, broken across many rows.
void BM_LongWordStreamedInPieces(benchmark::State& state) { stream_pieces(state, {"abcdefghij"}); }
BENCHMARK(BM_LongWordStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The bytes of a text cut every `size` bytes, characters split across pieces as a stream splits them.
std::vector<std::string> cut(std::string_view text, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += size) out.emplace_back(text.substr(at, size));
  return out;
}

// Words between guillemets and curly quotation marks, the pieces splitting characters.
void BM_LongQuotedLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, cut("\u00AB guillemets \u00BB \u201Cquoted\u201D and \u2018single\u2019 ", 5));
}
BENCHMARK(BM_LongQuotedLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Accented words, combining marks and emoji, the pieces splitting characters.
void BM_LongAccentedLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state,
                cut("caf\u00E9 na\u00EFve e\u0301t\u00E9 r\u00E9sum\u00E9 \U0001F600 and \U0001F44D\U0001F3FD ", 5));
}
BENCHMARK(BM_LongAccentedLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Chinese text without spaces, wide characters meeting the row's edge.
void BM_LongCjkLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state,
                cut("\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3092\u8868\u793A\u3057\u307E\u3059\u3002", 4));
}
BENCHMARK(BM_LongCjkLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Words of scripts other than Latin between spaces (Russian, Greek, Korean, Arabic, an accented
// word first), the pieces splitting characters.
void BM_LongLineOfOtherScriptsStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, cut("\u00E9t\u00E9 \u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440 "
                           "\u03BA\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1 \uC548\uB155\uD558\uC138\uC694 "
                           "\u0645\u0631\u062D\u0628\u0627 ",
                           5));
}
BENCHMARK(BM_LongLineOfOtherScriptsStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Thai text, whose words a dictionary finds, in runs between spaces, the pieces splitting
// characters.
void BM_LongThaiLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, cut("\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A "
                           "\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22 \u0E19\u0E35\u0E49\u0E04\u0E37\u0E2D ",
                           5));
}
BENCHMARK(BM_LongThaiLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A line of code inside a fence, markdown marks in it shown as they are.
void BM_LongCodeLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"    let x", " = foo(", "bar, \"b", "az\"); /", "/ *not* ", "`marks` ", "[or](li", "nks) "},
                /*fence=*/true);
}
BENCHMARK(BM_LongCodeLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Markdown marks: emphasis, code, links and strikethrough, each closed a few pieces after it opens.
void BM_LongMarkedLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"some **bo", "ld** and ", "`co", "de` with ", "[a li", "nk](dest) ", "and ~~str", "uck~~ ",
                        "2 * 3 ", "snake_case "});
}
BENCHMARK(BM_LongMarkedLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Lines whose shown text differs from their source only in ways that never reach over a blank:
// tabs, characters between U+00A0 and U+00BF, bytes that are not UTF-8, character references,
// link titles, images and markup; and lines with links among the words, which stay whole.
// Twice the pieces must cost twice, not four times.
void BM_LongLineOfTabsAndLatinSignsStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"tabs\tbetween", " words, \u00AB quo", "ted \u00BB and", " 20\u00A0\u00B0C ", "\u00A9 me "});
  state.counters["per_piece"] = dovek_bench::time_per(static_cast<double>(state.range(0)));
}
BENCHMARK(BM_LongLineOfTabsAndLatinSignsStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(10000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LongLineOfBytesNotUtf8StreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"words and b", "roken \xE6\x97 by", "tes \xFF in ",
                        "the mid\xC3"
                        "dle "});
  state.counters["per_piece"] = dovek_bench::time_per(static_cast<double>(state.range(0)));
}
BENCHMARK(BM_LongLineOfBytesNotUtf8StreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(10000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LongLineOfReferencesAndTitledLinksStreamedInPieces(benchmark::State& state) {
  stream_pieces(state,
                {"AT&T and &am", "p; or &lt;b&gt; ", "then [a li", "nk](guide \"Its ", "Title\") more ", "*em* "});
  state.counters["per_piece"] = dovek_bench::time_per(static_cast<double>(state.range(0)));
}
BENCHMARK(BM_LongLineOfReferencesAndTitledLinksStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(10000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LongLineOfImagesAndMarkupStreamedInPieces(benchmark::State& state) {
  stream_pieces(state,
                {"an ![ima", "ge](pic_1.png) in ", "text and <b>bo", "ld</b> words, <br/> then ", "<a@b.co> mail "});
  state.counters["per_piece"] = dovek_bench::time_per(static_cast<double>(state.range(0)));
}
BENCHMARK(BM_LongLineOfImagesAndMarkupStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(10000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LongLineWithLinksStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"see https://exa", "mple.com/docs/pa", "ge?x=1 and ", "www.example.org ", "for more, or [a ",
                        "link](https://example.com/a_b) "});
  state.counters["per_piece"] = dovek_bench::time_per(static_cast<double>(state.range(0)));
}
BENCHMARK(BM_LongLineWithLinksStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(10000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace dovek_bench

namespace dovek_bench {

namespace {

// The seconds it takes to stream `text` in pieces of `size` bytes, each piece followed by the live
// rows of a draw; the rows drawn are added to `rows`.
double stream_seconds(std::string_view text, size_t size, size_t& rows) {
  const auto start = std::chrono::steady_clock::now();
  dovek_tui::tail::TailAccumulator acc;
  (void)acc.finish();
  for (size_t at = 0; at < text.size(); at += size) {
    (void)acc.push_assistant_text(text.substr(at, size));
    rows += dovek_chat::app::turn::live_activity_lines(acc, 80, std::nullopt).size();
  }
  benchmark::DoNotOptimize(acc.finish());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `unit` repeated to `bytes`, whole characters only.
std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

struct Token {
  const char* name;
  std::string_view unit;
  std::string_view lead = {};  // written once before the repeated unit
};

// One long line that holds no space (or whose rule looks back across its spaces), each kind as a
// model writes it, a long list item, quotation and heading, a rule of stars, dashes or underscores,
// whose start says little until three of them came, a bracket followed by closers that close no
// link, paragraphs that start with punctuation, a dash or blanks, alone or behind a marker, lines
// that start with markup, alone or behind a list item's or a quotation's marker, indented code,
// headings whose text starts with a link or a list marker or follows a tab, and markers of list
// items, quotations and headings behind blanks and behind each other, a heading of blanks, and
// a tag still open after many attributes, whose first row may end at one place and then another,
// tags that another "<" ends, a rule of dashes between blanks, which could be list markers, and
// quotations' markers nested deeper and deeper, tasks' boxes, a bracket before a blank and a list
// item's marker before a tab, a rule in a list item, and a list item whose text starts with a
// no-break space.
constexpr std::array<Token, 57> kTokens{{
    {"path", "src/velmora/dovek/tui/text/"},
    {"csv", "12,alpha,3.5,beta,"},
    {"base64", "QUJDREVGR0hJSktM+/TU5PUFFSU1RVVldYWVo0123=="},
    {"nbsp", "words\u00A0joined\u00A0"},
    {"tabs", "col\tvalue\t"},
    {"emphasis", "open_emphasis_never_closed", "*"},
    {"brackets", "f(g(h[i{"},
    {"em_dash", "word\u2014"},
    {"em_dash_spaced", "\u2014 "},
    {"snake_case", "snake_case_name_"},
    {"backslashes", "C:\\Users\\dev\\"},
    {"list_item", "streaming the reply, word by word; ", "- "},
    {"quotation", "streaming the reply, word by word; ", "> "},
    {"heading", "streaming the reply, word by word; ", "# "},
    {"heading_of_runs", "title ## *more* ### ", "## "},
    {"stars", "** "},
    {"underscores", "_"},
    {"bracket_parentheses", ")", "["},
    {"bracket_brackets", "]", "see ["},
    {"bracket_closers", "])", "an !["},
    {"bang_start", "streaming the reply, word by word; ", "!"},
    {"bar_start", "streaming | the reply | word by word; ", "|"},
    {"dash_start", "streaming the reply, word by word; ", "--flag "},
    {"dashes", "-"},
    {"quotation_without_blank", "streaming the reply, word by word; ", ">"},
    {"indented", "streaming the reply, word by word; ", "  "},
    {"list_item_of_a_term", "streaming the reply, word by word; ", "- **term**: "},
    {"heading_of_code", "streaming the reply, word by word; ", "## `code` "},
    {"markup_paragraph", "streaming the reply, word by word; ", "<span class=\"x\"> "},
    {"markup_block", "streaming the reply, word by word; ", "<div>"},
    {"code_of_blanks", "let x = foo(bar); ", "    "},
    {"code_of_a_tab", "let x = foo(bar); ", "\t"},
    {"heading_of_a_link", "streaming the reply, word by word; ", "# [a link](x) "},
    {"heading_of_a_list_marker", "streaming the reply, word by word; ", "## - "},
    {"heading_after_a_tab", "streaming the reply, word by word; ", "#\t"},
    {"list_item_of_markup", "streaming the reply, word by word; ", "- <b>x</b> "},
    {"quotation_of_markup", "streaming the reply, word by word; ", "> <span>"},
    {"list_item_of_blanks_and_markup", "streaming the reply, word by word; ", "-  <b>x</b> "},
    {"list_item_of_a_quotation", "streaming the reply, word by word; ", "- > - "},
    {"quotation_of_a_quotation", "streaming the reply, word by word; ", "> > "},
    {"number_of_a_list_item", "streaming the reply, word by word; ", "1. - "},
    {"heading_after_blanks", "streaming the reply, word by word; ", "  ## "},
    {"heading_of_a_list_item", "streaming the reply, word by word; ", "- # "},
    {"heading_of_a_quotation", "streaming the reply, word by word; ", "> ### "},
    {"heading_of_blanks", " ", "# "},
    {"tag_of_attributes", " b=c", "see <a"},
    {"markup_of_attributes", " b=c", "<a"},
    {"tag_of_bare_attributes", " b", "see <a"},
    {"tags_never_closed", "<a b", "see "},
    {"spaced_dashes", "- "},
    {"quotation_markers", "> "},
    {"task_open", "streaming the reply, word by word; ", "- [ ] "},
    {"task_done", "streaming the reply, word by word; ", "- [x] "},
    {"bracket_then_blank", "streaming the reply, word by word; ", "[note] "},
    {"list_item_after_a_tab", "streaming the reply, word by word; ", "-\t"},
    {"list_item_of_a_rule", "** ", "- "},
    {"list_item_after_a_no_break_space", "streaming the reply, word by word; ", "- \u00A0"},
}};

// A line of one kind of 20 KB or 80 KB streamed in 5-byte pieces against a line of words between
// spaces as long streamed alike: `ratio` stays near 1 when a piece costs its own bytes and the rows
// drawn, and grows with the line when each piece lays the whole line out again.
void BM_LongTokenAgainstSpacedLine(benchmark::State& state) {
  const auto& token = kTokens[static_cast<size_t>(state.range(0))];
  const size_t bytes = dovek_bench::sized<size_t>(static_cast<size_t>(state.range(1)) * 1000, 2000);
  const std::string text = std::string(token.lead) + repeated(token.unit, bytes);
  const std::string spaced = repeated("streaming the reply, word by word; ", bytes);
  double token_seconds = 0, spaced_seconds = 0;
  size_t rows = 0;
  for (auto _ : state) {
    token_seconds += stream_seconds(text, 5, rows);
    spaced_seconds += stream_seconds(spaced, 5, rows);
  }
  state.SetLabel(token.name);
  state.counters["ratio"] = token_seconds / spaced_seconds;
  state.counters["token_ms"] = 1000 * token_seconds / static_cast<double>(state.iterations());
  state.counters["spaced_ms"] = 1000 * spaced_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongTokenAgainstSpacedLine)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kTokens.size() - 1, 1), {20, 80}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace dovek_bench
