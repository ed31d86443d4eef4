// The real chat in a terminal (tmux) compared with golden screens: a saved session holding every
// record kind, resumed at three widths, and a turn streamed live beside the replay of its records.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dovek-chat/program/interactive_testing.h"
#include "dovek-chat/session/replay/replay_testing.h"
#include "testing/golden.h"
#include "testing/wait_until.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;
namespace rt = dovek_chat::session::replay::replay_testing;

const std::string kSession = "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b";

dovek_session_store::format::SessionMeta meta_in(const std::filesystem::path& cwd) {
  dovek_session_store::format::SessionMeta meta;
  meta.id = kSession;
  meta.model_provider = "velmora";
  meta.model = "fake-model";
  meta.cli_version = "0.1.116";
  meta.cwd = cwd;
  return meta;
}

// The pane with its scrollback, the temporary home written as $HOME and the blank rows at the
// end dropped.
std::string pane_text(Tmux& tmux, const std::filesystem::path& home) {
  auto text = tmux.run({"capture-pane", "-p", "-S", "-"});
  const std::string h = home.string();
  for (size_t at = text.find(h); at != std::string::npos; at = text.find(h, at)) text.replace(at, h.size(), "$HOME");
  while (text.ends_with("\n\n")) text.pop_back();
  return text;
}

// Waits until the pane holds `text`, the footer's first hint has gone and nothing changes.
std::string settled_pane(Tmux& tmux, const std::filesystem::path& home, std::string_view text) {
  if (!tmux.wait_for(text) || !tmux.wait_for("\u2190 agents", /*present=*/false)) return tmux.screen();
  std::string last;
  int same = 0;
  (void)dovek_testing::wait_until(
      [&] {
        auto now = pane_text(tmux, home);
        same = now == last ? same + 1 : 0;
        last = std::move(now);
        return same == 4;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(150));
  return last;
}

// `text` without its SGR sequences, blanks at the ends of its rows and empty rows at its ends.
std::string plain_rows(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i = text.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (text[i] == '\n')
      while (out.ends_with(' ')) out.pop_back();
    out += text[i];
  }
  while (out.starts_with('\n')) out.erase(0, 1);
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class ResumedAtWidth : public ChatInTerminal, public ::testing::WithParamInterface<int> {};

TEST_P(ResumedAtWidth, EveryRecordKindMatchesItsGoldenScreen) {
  save_records(home.path() / ".velmora", kSession, rt::every_kind(meta_in(work)));
  width = GetParam();
  start("", /*login=*/true, VELMORA_BINARY, " resume 7f00aa");
  const auto pane = settled_pane(*tmux, home.path(), "Dovek anything");
  ASSERT_TRUE(requested("thread_resume " + kSession));
  // The banner names the model the saved session last ran with (its model change to m2), not the
  // configured one.
  EXPECT_NE(pane.find("\n m2 with "), std::string::npos) << pane;
  EXPECT_TRUE(
      dovek_testing::matches_golden("dovek-chat/program/testdata/resume_" + std::to_string(width) + ".txt", pane));
  // The transcript's rows are the ones the renderer's own golden screen holds.
  const auto rendered = plain_rows(dovek_testing::read_file(dovek_testing::source_dir() / "dovek-tui/testdata" /
                                                            ("replay_" + std::to_string(width) + ".txt")));
  ASSERT_FALSE(rendered.empty());
  EXPECT_NE(pane.find(rendered), std::string::npos) << rendered;
}

INSTANTIATE_TEST_SUITE_P(Widths, ResumedAtWidth, ::testing::Values(40, 80, 160));

// The parameters of every SGR sequence in `text`, in order (those of an extended colour too).
std::vector<int> sgr_parameters(std::string_view text) {
  std::vector<int> out;
  for (size_t at = text.find("\x1b["); at != std::string_view::npos; at = text.find("\x1b[", at + 2)) {
    const size_t end = text.find_first_not_of("0123456789;:", at + 2);
    if (end == std::string_view::npos || text[end] != 'm') continue;
    std::string_view params = text.substr(at + 2, end - at - 2);
    while (!params.empty()) {
      const size_t cut = std::min(params.find_first_of(";:"), params.size());
      out.push_back(std::atoi(std::string(params.substr(0, cut)).c_str()));
      params.remove_prefix(std::min(cut + 1, params.size()));
    }
  }
  return out;
}

// NO_COLOR with a value asks for no colour: the session of every record kind is resumed with the
// same rows and no colour anywhere, its bold and dim kept. Set but empty, it asks for nothing.
TEST_F(ChatInTerminal, NoColorDrawsTheSameRowsWithoutColour) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  for (const Case& c : {Case{"1", false}, Case{"", true}}) {
    SCOPED_TRACE(std::string("NO_COLOR='") + c.no_color + "'");
    save_records(home.path() / ".velmora", kSession, rt::every_kind(meta_in(work)));
    extra_env = {{"NO_COLOR", c.no_color}};
    start("", /*login=*/true, VELMORA_BINARY, " resume 7f00aa");
    const auto pane = settled_pane(*tmux, home.path(), "Dovek anything");
    EXPECT_TRUE(dovek_testing::matches_golden("dovek-chat/program/testdata/resume_80.txt", pane));
    const auto styled = tmux->run({"capture-pane", "-p", "-e", "-S", "-"});
    const auto params = sgr_parameters(styled);
    // A colour set: 30 to 38, 40 to 48, the bright ones and the underline's 58. The defaults (39,
    // 49) tmux writes itself after each reset.
    const bool colour = std::ranges::any_of(params, [](int n) {
      return (n >= 30 && n <= 38) || (n >= 40 && n <= 48) || (n >= 90 && n <= 97) || (n >= 100 && n <= 107) || n == 58;
    });
    EXPECT_EQ(colour, c.coloured) << styled;
    if (!c.coloured) {
      EXPECT_NE(std::ranges::find(params, 1), params.end()) << "bold stays: " << styled;
      EXPECT_NE(std::ranges::find(params, 2), params.end()) << "dim stays: " << styled;
    }
  }
}

// The rows from the user message at `from` to the next one or to the turn's closing rule.
std::string turn_rows(const std::string& pane, size_t from) {
  auto next = pane.find("\n\u2192 ", from + 1);
  auto rule = pane.find("\u2500 Worked for ", from);
  return plain_rows(pane.substr(from, std::min(next, rule) - from));
}

// The same turn twice through the fake daemon, after the replay of its records. A fresh
// accumulator opens its first reply without the bullet, so the second live turn is the one
// compared; live, a rule of the pane's width parts the tool calls from the answer after them.
TEST_F(ChatInTerminal, ALiveTurnShowsTheRowsOfItsReplay) {
  namespace fmt = dovek_session_store::format;
  save_records(home.path() / ".velmora", kSession,
               {fmt::SessionItem::make<fmt::ItemKind::Meta>(meta_in(work)), rt::user("what is in the repo"),
                rt::assistant("Looking at **it**.", {rt::call("c1", "shell", R"({"command":"ls"})")}),
                rt::result("c1", "parser.cpp\nlexer.cpp\n"), rt::assistant("The repo holds a parser.")});
  const std::string turn =
      "turn\n"
      "  text Looking at **it**.\\n\n"
      "  tool c1 shell {\"command\":\"ls\"}\n"
      "  tool-end c1 ok parser.cpp\\nlexer.cpp\\n\n"
      "  text The repo holds a parser.\\n\n";
  start(turn + turn, /*login=*/true, VELMORA_BINARY, " resume 7f00aa");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  std::string pane;
  for (size_t turns = 1; turns <= 2; ++turns) {
    submit("what is in the repo");
    EXPECT_TRUE(dovek_testing::wait_until(
        [&] { return count(pane = pane_text(*tmux, home.path()), "\u2500 Worked for ") >= turns; },
        std::chrono::seconds(60), std::chrono::milliseconds(50)));
  }
  pane = settled_pane(*tmux, home.path(), "Dovek anything");
  std::vector<size_t> at;
  for (size_t p = pane.find("\u2192 what is in the repo"); p != std::string::npos;
       p = pane.find("\u2192 what is in the repo", p + 1))
    at.push_back(p);
  ASSERT_EQ(at.size(), 3u) << pane;
  std::string live = turn_rows(pane, at[2]);
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "\u2500";
  const auto cut = live.find("\n" + rule + "\n\n");
  ASSERT_NE(cut, std::string::npos) << live;
  live.erase(cut + 1, rule.size() + 2);
  EXPECT_EQ(live, turn_rows(pane, at[0])) << pane;
}

// After a turn the daemon's suggested next prompt stands in the empty composer; Tab takes it.
// Each turn's end asks again, with the next request id, as long as config.toml asks for it.
TEST_F(ChatInTerminal, AFollowUpSuggestionAfterATurnIsTakenWithTab) {
  config = "prompt_suggestions = true\n";
  start("suggestion run the tests\nturn\n  text fixed\\n\nturn\n  text ran\\n\nturn\n  text quiet\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("fix it");
  ASSERT_TRUE(requested("prompt_suggestion 1 ")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("\u2192 run the tests")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Dovek anything"), std::string::npos) << tmux->screen();
  tmux->key("Tab");
  tmux->key("Enter");
  ASSERT_TRUE(requested("turn_start run the tests")) << dovek_testing::read_file(requests);
  // No text for the second: the placeholder comes back.
  ASSERT_TRUE(requested("prompt_suggestion 2 ")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  std::ofstream(home.path() / ".velmora" / "config.toml") << "prompt_suggestions = false\n";
  submit("once more");
  ASSERT_TRUE(tmux->wait_for("quiet")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(dovek_testing::read_file(requests).find("prompt_suggestion 3"), std::string::npos);
}

// Editing keys in the real chat: each case types a text, presses its keys, marks the cursor with
// "|" and sends; the daemon hears the text as the composer held it (a line end as "\\n").
TEST_F(ChatInTerminal, EditingKeysShapeTheMessageSent) {
  struct Case {
    std::string typed;
    std::vector<std::string> keys;
    std::string sent;
  };
  const std::vector<Case> cases{
      {"one two three", {"C-w"}, "one two |"},
      {"one two three", {"M-b", "M-b"}, "one |two three"},
      {"one two three", {"C-w", "M-b", "C-e", "C-y"}, "one two three|"},
      {"hello world", {"C-a", "C-k", "C-y"}, "hello world|"},
      {"hello world", {"C-a", "M-f", "C-k"}, "hello|"},
      {"abc", {"Left", "Left", "BSpace"}, "|bc"},
      {"abc", {"Home", "Right", "DC"}, "a|c"},
      {"one two", {"C-w", "C-_"}, "one two|"},
      {"first", {"M-Enter"}, "first\\n|"},
      {"first", {"M-Enter", "Up"}, "|first\\n"},
      {"first", {"C-j"}, "first\\n|"},
  };
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  size_t turns = 0;
  for (const auto& c : cases) {
    tmux->keys(c.typed);
    for (const auto& k : c.keys) tmux->key(k);
    submit("|");
    EXPECT_TRUE(requested("turn_start " + c.sent + "\n")) << c.typed << "\n" << dovek_testing::read_file(requests);
    ++turns;
    EXPECT_TRUE(
        dovek_testing::wait_until([&] { return count(pane_text(*tmux, home.path()), "\u2500 Worked for ") >= turns; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(50)));
  }
}

// A paste of 10,000 characters goes in whole, is one undo step, and is sent whole.
TEST_F(ChatInTerminal, ALongPasteIsOneEditAndSentWhole) {
  start("");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  std::string big;
  while (big.size() < 10000) big += "abcdefghi ";
  tmux->paste(big);
  ASSERT_TRUE(tmux->wait_for("abcdefghi abcdefghi")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  tmux->keys("start ");
  tmux->paste(big);
  submit("end");
  EXPECT_TRUE(requested("turn_start start " + big + "end\n"))
      << tmux->screen() << dovek_testing::read_file(home.path() / "stderr.txt");
}

}  // namespace
}  // namespace dovek_chat::program
