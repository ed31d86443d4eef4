/*
 * Checks the dialog by drawing it into in-memory buffers and comparing rows of text, and by
 * comparing the outcomes and views that key presses lead to. The first group covers the drawing
 * helpers, plus the row layout of the status line picker; the second drives the dialog state
 * through handle_key(), refresh() and finish_action(). The tests play the caller's part and carry
 * no outcome out, so the state after one is what the dialog does alone. One test overrides the
 * shared theme and clears it again.
 */
#include "dovek-tui/memory_dialog.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/status_line/picker/render.h"
#include "dovek-tui/theme.h"

namespace dovek_tui {

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using dovek_tui::memory_dialog::render_dialog_text;
using dovek_tui::memory_dialog::render_line_at;

std::vector<std::string> rows_of(const buffer::Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string row;
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) row += b.at(x, y).symbol;
    out.push_back(row);
  }
  return out;
}

struct Item {
  std::optional<std::string> header;
};

// Rows as words: H(header) I(index) S.
std::vector<std::string> describe(const std::vector<Item>& items, uint16_t spacing) {
  using namespace dovek_tui::status_line::picker::render;
  std::vector<std::string> out;
  for (const auto& row : layout_list_lines(items, spacing)) {
    if (std::holds_alternative<Spacer>(row)) out.push_back("S");
    if (auto* h = std::get_if<Header>(&row)) out.push_back("H:" + std::string(h->text));
    if (auto* i = std::get_if<ItemRow<Item>>(&row)) out.push_back("I" + std::to_string(i->index));
  }
  return out;
}

// Spacers go between items only, not before the first or after the last, and come ahead of the
// next item's header. Spacing 2 with two items gives two S rows; spacing 3 with one item gives
// none.
TEST(ListRows, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<Item> items;
    uint16_t spacing;
    V rows;
  } cases[] = {
      {{{"a"}, {}, {"b"}}, 1, {"H:a", "I0", "S", "I1", "S", "H:b", "I2"}},
      {{{}, {}, {}}, 0, {"I0", "I1", "I2"}},
      {{{}}, 3, {"I0"}},
      {{}, 2, {}},
      {{{}, {}}, 2, {"I0", "S", "S", "I1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.items, c.spacing), c.rows);
}

// The body gets the height minus 2 rows, so five lines at height 3 show just the first. The "\r\n"
// case shows the carriage return gone, and the one ending in a line feed shows no extra row.
TEST(DialogText, Table) {
  using V = std::vector<std::string>;
  struct Case {
    uint16_t height;
    std::string body;
    V rows;
  } cases[] = {
      {3, "one\r\ntwo\nthree\nfour\nfive", {"Memory  ", "one     ", "Esc     "}},
      {4, "one\ntwo\n", {"Memory  ", "one     ", "two     ", "Esc     "}},
      {1, "one", {"Escory  "}},  // title and footer share the row; the footer is drawn last
      {2, "one", {"Memory  ", "Esc     "}},
  };
  for (const auto& c : cases) {
    buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 8, .height = c.height});
    render_dialog_text(b.area(), b, "Memory", c.body, "Esc");
    EXPECT_EQ(rows_of(b), c.rows) << c.height;
  }
  // Pins the light palette so the muted colour has a known value. The override outlives the test
  // unless cleared at the end; EXPECT rather than ASSERT lets a failed check still reach that
  // line.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 8, .height = 3});
  render_dialog_text(b.area(), b, "Memory", "", "Esc");
  EXPECT_EQ(b.at(0, 0).modifiers, buffer::modifier::kBold);
  const buffer::Color muted = buffer::Rgb{.r = 176, .g = 176, .b = 176};
  EXPECT_EQ(b.at(0, 2).fg, muted);
  dovek_tui::theme::set_override(std::nullopt);
}

TEST(RenderLineAt, NothingAtOrBelowTheBottomEdge) {
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 4, .height = 3});
  // The area is one row shorter than the buffer, so row 2 exists there but lies at the area's
  // bottom edge and has to stay blank. Row 1 is the last inside, and "yes!!" is cut to 4 columns.
  buffer::Rect area{.x = 0, .y = 0, .width = 4, .height = 2};
  render_line_at(b, area, 2, buffer::Line::raw("no"));
  render_line_at(b, area, 1, buffer::Line::raw("yes!!"));
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"    ", "yes!", "    "}));
}

}  // namespace

}  // namespace dovek_tui

namespace dovek_tui::memory_dialog_state_test {
namespace {

using namespace dovek_tui::memory_dialog;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::overlay_testing::ch;
using dovek_tui::overlay_testing::key;
using V = std::vector<std::string>;
constexpr uint8_t kCtrl = dovek_tui::custom_terminal::input::mods::kCtrl;

// One switch starts on and the other off, so toggling is tested in both directions. Two global
// entries and one project entry make the joined order visible, and the empty global text exercises
// the "(empty)" page.
MemoryData data(bool project) {
  MemoryData d{.global = {"/h/.velmora/memory.md", "", {"/h/m/1.md", "/h/m/2.md"}},
               .project = std::nullopt,
               .use_memories = true,
               .generate_memories = false,
               .explicit_writes = true};
  if (project) d.project = MemoryScope{"/w/.velmora/memory.md", "# notes\nuse tabs", {"/w/m/3.md"}};
  return d;
}

V draw(const MemoryDialogState& d, uint16_t width, uint16_t height) {
  dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = width, .height = height});
  d.render(b.area(), b);
  return dovek_tui::overlay_testing::rows_of(b);
}

// Hands back a copy of `answer`, so a test can change it between calls, and counts the loads.
struct FakeSource : MemorySource {
  std::expected<MemoryData, std::string> answer;
  int loads = 0;
  std::expected<MemoryData, std::string> load() override {
    ++loads;
    return answer;
  }
};

TEST(MemoryDialog, OpensThroughItsSource) {
  FakeSource source;
  source.answer = std::unexpected(std::string("memory store is locked"));
  auto failed = MemoryDialogState::open(source);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "memory store is locked");
  source.answer = data(false);
  auto d = MemoryDialogState::open(source);
  ASSERT_TRUE(d);
  // One load for each open(): the failed one counts too, and success doesn't load again.
  EXPECT_EQ(source.loads, 2);
  EXPECT_EQ(d->view(), MemoryView{view::Home{}});
  // Outside a project: six lines, no project entries.
  EXPECT_EQ(
      draw(*d, 32, 9),
      (V{"┌ Memory ──────────────────────┐", "│→ Global memory               │", "│  Recent memories (2)         │",
         "│  Status                      │", "│  Use memories: on            │", "│  Generate memories: off      │",
         "│  Reset global memory         │", "│enter select | esc close      │", "└──────────────────────────────┘"}));
}

TEST(MemoryDialog, HomeActions) {
  MemoryDialogState d(data(true));
  EXPECT_EQ(d.home_actions().size(), 8u);
  struct Case {
    size_t cursor;
    MemoryDialogOutcome out;
    MemoryView view;
  } cases[] = {
      {0, outcome::Nothing{}, view::File{false}},
      {1, outcome::Nothing{}, view::File{true}},
      {2, outcome::Nothing{}, view::Recent{}},
      {3, outcome::Nothing{}, view::Status{}},
      {4, outcome::SetUseMemories{false}, view::Home{}},
      {5, outcome::SetGenerateMemories{true}, view::Home{}},
      {6, outcome::Nothing{},
       view::Confirm{"Reset all global memory?", "This removes curated memory and unconsolidated raw candidates.",
                     action::Reset{false}}},
      {7, outcome::Nothing{},
       view::Confirm{"Reset all project memory?", "This removes curated memory and unconsolidated raw candidates.",
                     action::Reset{true}}},
  };
  // Each case starts from a fresh dialog, as Enter can change the view. The two switches stay on
  // Home and return the flipped value: on gives false, off gives true.
  for (const auto& c : cases) {
    MemoryDialogState s(data(true));
    for (size_t i = 0; i < c.cursor; ++i) s.handle_key(key(KeyCode::Down));
    EXPECT_EQ(s.handle_key(key(KeyCode::Enter)), c.out) << c.cursor;
    EXPECT_EQ(s.view(), c.view) << c.cursor;
  }
  for (int i = 0; i < 20; ++i) d.handle_key(ch(U'j'));
  EXPECT_EQ(d.cursor(), 7u);
  d.refresh(data(false));
  EXPECT_EQ(d.cursor(), 5u);  // lowered to the last line
}

TEST(MemoryDialog, PagesAndPaths) {
  MemoryDialogState d(data(true));
  EXPECT_EQ(d.handle_key(ch(U'c')), MemoryDialogOutcome{outcome::Nothing{}});
  d.handle_key(key(KeyCode::Enter));  // global file
  EXPECT_EQ(draw(d, 42, 5),
            (V{"┌ Memory ────────────────────────────────┐", "│/h/.velmora/memory.md                   │",
               "│(empty)                                 │", "│ctrl+o edit | c copy path | esc back    │",
               "└────────────────────────────────────────┘"}));
  EXPECT_EQ(d.handle_key(ch(U'c')), MemoryDialogOutcome{outcome::CopyPath{"/h/.velmora/memory.md"}});
  EXPECT_EQ(d.handle_key(ch(U'o', kCtrl)), MemoryDialogOutcome{outcome::EditFile{"/h/.velmora/memory.md"}});
  d.handle_key(key(KeyCode::Esc));
  EXPECT_EQ(d.view(), MemoryView{view::Home{}});
  d.handle_key(key(KeyCode::Down));
  d.handle_key(key(KeyCode::Down));
  d.handle_key(key(KeyCode::Enter));  // recent
  // Three steps over three entries: the third finds the cursor already on the last one, which is
  // the project's since global entries come first.
  d.handle_key(key(KeyCode::PageDown));
  d.handle_key(key(KeyCode::PageDown));
  d.handle_key(key(KeyCode::PageDown));
  EXPECT_EQ(d.handle_key(ch(U'c')), MemoryDialogOutcome{outcome::CopyPath{"/w/m/3.md"}});
  // Enter doesn't open a recent entry; it goes back to Home, with the cursor on the first row.
  d.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(d.view(), MemoryView{view::Home{}});
  EXPECT_EQ(d.cursor(), 0u);
  // Outside a project the project file has no path.
  MemoryDialogState none(data(false));
  none.refresh(data(false));
  // With no matches the view is a message, and Enter must not read a row that doesn't exist.
  auto p = MemoryDialogState::forget(data(false), {});
  EXPECT_EQ(draw(p, 30, 5)[2], "│No matching memories        │");
  EXPECT_EQ(p.handle_key(key(KeyCode::Enter)), MemoryDialogOutcome{outcome::Nothing{}});
  auto empty = data(false);
  empty.global.recent.clear();
  MemoryDialogState r(empty);
  r.handle_key(key(KeyCode::Down));
  EXPECT_EQ(draw(r, 30, 8)[2], "│→ Recent memories (0)       │");
  r.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(draw(r, 30, 5),
            (V{"┌ Memory ────────────────────┐", "│Recent memories             │", "│(none)                      │",
               "│esc back                    │", "└────────────────────────────┘"}));
  // No entry means no path to edit, while Ctrl+C closes from this view as well.
  EXPECT_EQ(r.handle_key(ch(U'o', kCtrl)), MemoryDialogOutcome{outcome::Nothing{}});
  EXPECT_EQ(r.handle_key(ch(U'c', kCtrl)), MemoryDialogOutcome{outcome::Close{}});
  MemoryDialogState s(data(false));
  for (int i = 0; i < 2; ++i) s.handle_key(key(KeyCode::Down));
  s.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(draw(s, 42, 8),
            (V{"┌ Memory ────────────────────────────────┐", "│Status                                  │",
               "│Use memories: on                        │", "│Generate memories: off                  │",
               "│Explicit writes: available              │", "│Project scope: unavailable              │",
               "│esc back                                │", "└────────────────────────────────────────┘"}));
}

TEST(MemoryDialog, ConfirmAndResult) {
  // Inside the border are 8 columns and 4 rows: title, two body rows, footer. The longer title is
  // cut, and "defghij" fits with its 7 columns.
  auto d = MemoryDialogState::remember(data(false), true, "abc\r\ndefghij");
  EXPECT_EQ(draw(d, 10, 6), (V{"┌ Memory ┐", "│Remember│", "│abc␍    │", "│defghij │", "│up/down │", "└────────┘"}));
  // Down stops at the body's character count; the drawing stops at the last page.
  for (int i = 0; i < 40; ++i) d.handle_key(key(KeyCode::Down));
  // 3 letters, the two line-end characters and 7 letters make 12.
  EXPECT_EQ(d.preview_scroll(), 12u);
  EXPECT_EQ(draw(d, 7, 5)[2], "│ij   │");  // "abc␍", "defgh", "ij": the last page
  auto out = d.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(out, (MemoryDialogOutcome{outcome::Run{action::Remember{"abc\r\ndefghij", true}}}));
  // Enter alone leaves the confirmation up; it goes only when the result is reported.
  EXPECT_TRUE(std::holds_alternative<view::Confirm>(d.view()));
  d.finish_action(std::unexpected(std::string("disk full")));
  EXPECT_EQ(d.view(), MemoryView{view::Result{"disk full"}});
  auto next = data(true);
  d.finish_action(next);
  EXPECT_EQ(d.view(), MemoryView{view::Result{"Done"}});
  EXPECT_EQ(d.data(), next);
  EXPECT_EQ(draw(d, 24, 5)[3], "│enter or esc back     │");
  // The literal is split because a hex escape takes in every hex digit after it, and the c would
  // become part of it. The wide character would bring the first row to 4 columns, so it moves
  // down.
  EXPECT_EQ(confirm_lines("ab\xe7\x95\x8c"
                          "c",
                          3),
            (V{"ab", "界c"}));
  EXPECT_EQ(confirm_lines("abc", 0), (V{"a", "b", "c"}));
  // Forget from a list of matches.
  auto f = MemoryDialogState::forget(data(false), {{"/h/m/1.md", "first\nline", "full text", 7}});
  // The list shows the preview with its line break turned into a space; the confirmation and the
  // action take the full text.
  EXPECT_EQ(draw(f, 34, 4)[1], "│→ /h/m/1.md:7  first line       │");
  f.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(f.view(),
            (MemoryView{view::Confirm{"Forget /h/m/1.md:7?", "full text", action::Forget{"/h/m/1.md", "full text"}}}));
  // Left goes to Home and not back to the matches, so the Esc after it closes the dialog.
  EXPECT_EQ(f.handle_key(key(KeyCode::Left)), MemoryDialogOutcome{outcome::Nothing{}});
  EXPECT_EQ(f.handle_key(key(KeyCode::Esc)), MemoryDialogOutcome{outcome::Close{}});
}

}  // namespace
}  // namespace dovek_tui::memory_dialog_state_test
