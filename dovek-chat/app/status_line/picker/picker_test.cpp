/*
 * Tests the status-line picker as plain state and as drawn text. The helpers build a picker from
 * two rows of fields, flatten its list to words, move the cursor to a field and draw it into a
 * buffer. The tests then toggle and filter fields, compare whole screen lines at several sizes,
 * and check the placeholders and the highlight in the live line. Cursor positions index the
 * filtered matches, so the cursor is set after filtering.
 */
#include "dovek-chat/app/status_line/picker/picker.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/status_line/fit.h"
#include "dovek-tui/theme.h"

namespace dovek_chat::app::status_line::picker::status_line_picker_test {
namespace {

using namespace dovek_chat::app::status_line::picker;
using dovek_tui::status_line::StatusLineItem;
using dovek_tui::status_line::StatusLineState;
namespace buffer = dovek_tui::custom_terminal::buffer;
using I = StatusLineItem;
using V = std::vector<std::string>;

// An absent row and an empty one are different inputs: absent means never configured, so a default
// may be shown, while empty means that no field was chosen.
StatusLinePicker open(std::optional<std::vector<I>> first, std::optional<std::vector<I>> second,
                      EditedRow row = EditedRow::First) {
  StatusLinePicker p;
  p.edited.items = std::move(first);
  p.edited.secondary_items = std::move(second);
  p.edited.use_theme_colors = false;
  p.row = row;
  // Comes last because it fills the order and the matches from the rows and the edited row set
  // above.
  apply_filter(p, std::nullopt);
  return p;
}

// Lines as words: "H:text", "S", or the field's key.
V list(const StatusLinePicker& p) {
  V out;
  for (const auto& l : render::available_list(p)) {
    if (auto* h = std::get_if<render::list_line::Header>(&l)) out.push_back("H:" + h->text);
    if (std::holds_alternative<render::list_line::Spacer>(l)) out.push_back("S");
    // Two steps of indexing: the line points into the matches, and a match points into the order.
    // The field's enum value then picks its key, so the enum and the table of names must stay in
    // the same order.
    if (auto* f = std::get_if<render::list_line::Field>(&l))
      out.emplace_back(
          dovek_config::status_line::kStatusLineItemNames[static_cast<size_t>(p.order[p.matches[f->match]])]);
  }
  return out;
}

// Leaves the cursor where it was if the filter hides the field.
void put_cursor(StatusLinePicker& p, I item) {
  for (size_t i = 0; i < p.matches.size(); ++i)
    if (p.order[p.matches[i]] == item) p.cursor = i;
}

TEST(StatusLinePicker, AbsentRowAndToggle) {
  auto p = open(std::nullopt, std::nullopt);
  // The order lists the fields of both groups, chosen and available, even when neither row is
  // configured.
  ASSERT_EQ(p.order.size(), 15u);
  EXPECT_EQ(p.order[0], I::ModelWithReasoning);
  auto lines = list(p);
  // The absent first row shows its default, model-with-reasoning, under "On row 1".
  EXPECT_EQ((V{lines.begin(), lines.begin() + 5}),
            (V{"H:On row 1", "model-with-reasoning", "S", "H:Available", "current-dir"}));
  put_cursor(p, I::GitBranch);
  toggle(p);
  EXPECT_EQ(p.edited.items, (std::vector<I>{I::GitBranch}));  // the default is not kept
  // The toggle also turns the absent second row into an explicit empty one.
  EXPECT_EQ(p.edited.secondary_items, std::vector<I>{});
  EXPECT_EQ(p.current(), I::GitBranch);  // the cursor follows the field into "On row 1"
  EXPECT_EQ(list(p)[1], "git-branch");
  // Removing the last field leaves an empty row, not an absent one, so the default does not come
  // back.
  toggle(p);
  EXPECT_EQ(p.edited.items, std::vector<I>{});
  EXPECT_EQ(p.current(), I::GitBranch);
}

TEST(StatusLinePicker, ToggleMovesBetweenRows) {
  // Session cost stands twice on the second row. Adding it to the first must remove both copies,
  // because a field belongs to one row.
  auto p = open(std::vector<I>{I::Model}, std::vector<I>{I::SessionCost, I::UsedTokens, I::SessionCost});
  put_cursor(p, I::SessionCost);
  toggle(p);
  EXPECT_EQ(p.edited.items, (std::vector<I>{I::Model, I::SessionCost}));
  EXPECT_EQ(p.edited.secondary_items, std::vector<I>{I::UsedTokens});
  auto q = open(std::vector<I>{I::Model}, std::vector<I>{I::UsedTokens}, EditedRow::Second);
  // The order starts with the fields of the row being edited.
  EXPECT_EQ(q.order[0], I::UsedTokens);
  EXPECT_EQ(list(q)[0], "H:On row 2");
  toggle(q);  // cursor 0: removes used-tokens from row 2
  EXPECT_EQ(q.edited.secondary_items, std::vector<I>{});
  // The cursor is still on used-tokens, so a second toggle adds it again.
  toggle(q);
  EXPECT_EQ(q.edited.secondary_items, std::vector<I>{I::UsedTokens});
}

// The second query also finds context-window-size, whose key lacks the word "tokens", so more than
// the key is searched. The third shows that capitals and a space do not prevent a match.
TEST(StatusLinePicker, Filter) {
  struct Case {
    std::string query;
    V fields;
  } cases[] = {
      {"branch", {"git-branch"}},
      {"tokens", {"context-window-size", "used-tokens", "total-input-tokens", "total-output-tokens"}},
      {"GIT branch", {"git-branch"}},
      {"zzzz", {}},
  };
  for (const auto& c : cases) {
    auto p = open(std::vector<I>{}, std::nullopt);
    p.query = c.query;
    // The second argument names the field the cursor should stay on: total-input-tokens is the
    // third of four matches, so the cursor lands on index 2 and not at the top.
    apply_filter(p, I::TotalInputTokens);
    V got;
    for (auto m : p.matches)
      got.emplace_back(dovek_config::status_line::kStatusLineItemNames[static_cast<size_t>(p.order[m])]);
    EXPECT_EQ(got, c.fields) << c.query;
    if (c.query == "tokens") {
      EXPECT_EQ(p.current(), I::TotalInputTokens);
    }
    if (c.fields.empty()) {
      EXPECT_EQ(list(p), V{"H:No matching fields"});
      toggle(p);  // nothing under the cursor: nothing happens
      EXPECT_EQ(p.edited.items, std::vector<I>{});
    }
  }
}

// Draws over the whole buffer and returns its rows as text; colors and modifiers are lost, so they
// are checked on a buffer directly.
V draw(const StatusLinePicker& p, uint16_t width, uint16_t height, const StatusLineState& state = {}) {
  buffer::Buffer b({.x = 0, .y = 0, .width = width, .height = height});
  render_picker(b.area(), b, p, state);
  return dovek_tui::overlay_testing::rows_of(b);
}

TEST(StatusLinePicker, Screen) {
  auto p = open(std::vector<I>{I::Model, I::GitBranch}, std::vector<I>{I::SessionCost});
  StatusLineState state;
  state.model_label = "gpt-x";
  state.git_settled = true;
  // Supplies the preview text for a branch field that has no branch to show.
  p.facts.not_on_branch = true;
  put_cursor(p, I::GitBranch);
  // Of the 14 rows, 4 to 9 hold the list; the description, the hints and the closing rule take the
  // last three.
  EXPECT_EQ(draw(p, 80, 14, state),
            (V{" Status line    Row 1   Row 2                            colors  ● dim  ○ theme",
               " " +
                   [] {
                     std::string r;
                     for (int i = 0; i < 78; ++i) r += "\u2500";
                     return r;
                   }(),
               " / type to filter fields", "", " On row 1", "   1  model                 gpt-x",
               " → 2  git-branch            not on a Git branch", "", " Available", "   ·  model-with-reasoning  gpt-x",
               "", " Current Git branch", " space remove  ←→ order  tab row 2  ^p colors  enter save  esc cancel",
               " " +
                   [] {
                     std::string r;
                     for (int i = 0; i < 78; ++i) r += "\u2500";
                     return r;
                   }()}));
  buffer::Buffer b({.x = 0, .y = 0, .width = 80, .height = 14});
  render_picker(b.area(), b, p, state);
  // Row 6 holds git-branch, the field under the cursor.
  EXPECT_EQ(b.at(5, 6).bg, buffer::Color{buffer::Indexed{236}});                            // the cursor's line
  // Column 16 is the "R" of "Row 1", the tab of the row being edited.
  EXPECT_EQ(b.at(16, 0).modifiers, buffer::modifier::kBold | buffer::modifier::kReversed);  // " Row 1 "
  // The field on the other row carries its note; the list scrolls to the cursor.
  put_cursor(p, I::SessionCost);
  // Session cost lies past the six visible lines, so the list scrolls until it stands on row 9,
  // the last of them.
  auto rows = draw(p, 80, 14, state);
  EXPECT_EQ(rows[9], " → ·  session-cost          shown after a billed reply                on row 2");
  EXPECT_EQ(rows[11], " Billed cost since the session started or resumed");
  // The field is not on the row being edited, so space offers "add" where git-branch had "remove".
  EXPECT_EQ(rows[12], " space add  ←→ order  tab row 2  ^p colors  enter save  esc cancel");
  // Narrow: no preview, shorter hints; under 9 rows no list.
  EXPECT_EQ(draw(p, 40, 8)[6], " space  ←→  tab  ^p  ↵  esc");
  EXPECT_EQ(draw(p, 40, 8)[4], "");
  // One column less than 40 is enough to drop the hints for order, tab and colors.
  EXPECT_EQ(draw(p, 39, 8)[6], " space  ↵  esc");
  // At nine rows the list has a single line, which goes to the cursor's field and not to its
  // header.
  EXPECT_EQ(draw(p, 40, 9)[4], " \u2192 \u00b7  session-cost            on row 2");  // note, no preview
  p.query = "zzz";
  apply_filter(p, std::nullopt);
  rows = draw(p, 80, 10, state);
  EXPECT_EQ(rows[4], " No matching fields");
  EXPECT_EQ(rows[7], " No fields match");
  EXPECT_EQ(rows[8], " space add  ←→ order  tab row 2  ^p colors  enter save  esc cancel");
  // Too small for any content: the drawing must stay blank and stay inside the buffer.
  EXPECT_EQ(draw(p, 2, 5), (V{"", "", "", "", ""}));
}

// A field the live line cannot show yet previews a placeholder that tells a settled absence from
// a lookup still running, read from the state the picker is drawn with.
TEST(StatusLinePicker, PlaceholdersFollowTheDrawnState) {
  // Git was looked up and no branch was found; a state with nothing set means that the lookup is
  // still running.
  StatusLineState outside_git;
  outside_git.git_settled = true;
  StatusLineState branch_without_pr;
  branch_without_pr.git_settled = true;
  branch_without_pr.git_branch = "main";
  // The pull request has its own settled flag. Outside Git only git_settled is set, so that field
  // still reads "checking…".
  branch_without_pr.pull_request_settled = true;
  StatusLineState threshold;
  threshold.auto_compact_threshold = 150000;
  StatusLineState window;
  window.session_model = dovek_tui::status_line::SessionModelRecord{.context_window = 200000};
  StatusLineState no_window;
  no_window.session_settled = true;
  // The model is known but reports no window, which gives "not reported for this model" once the
  // session is settled.
  no_window.session_model = dovek_tui::status_line::SessionModelRecord{};
  struct Case {
    I field;
    StatusLineState state;
    std::string preview;
  };
  // A known limit, from either the threshold or the window, turns the context fields' text into
  // "shown after a reply".
  const Case cases[] = {
      {I::GitBranch, {}, "checking…"},
      {I::GitBranch, outside_git, "not on a Git branch"},
      {I::PullRequest, outside_git, "checking…"},
      {I::PullRequest, branch_without_pr, "no open PR found"},
      {I::ContextRemaining, {}, "context limit unknown"},
      {I::ContextRemaining, threshold, "shown after a reply"},
      {I::ContextUsed, window, "shown after a reply"},
      {I::ContextWindowSize, {}, "checking…"},
      {I::ContextWindowSize, no_window, "not reported for this model"},
  };
  for (const auto& c : cases) {
    auto p = open(std::vector<I>{c.field}, std::vector<I>{});
    put_cursor(p, c.field);
    const std::string key(dovek_config::status_line::kStatusLineItemNames[static_cast<size_t>(c.field)]);
    std::string key_col = key;
    // Keys are padded to 22 columns. With the six before them, " → 1  ", the preview starts at
    // column 28.
    key_col.resize(22, ' ');
    // Row 5 is the first line below the "On row 1" header, where the only chosen field stands.
    EXPECT_EQ(draw(p, 80, 14, c.state)[5], " → 1  " + key_col + c.preview) << key << " / " << c.preview;
  }
}

TEST(StatusLinePicker, HighlightInTheLiveLine) {
  StatusLineState state;
  state.model_label = "gpt-x";
  state.cwd = "/w/proj";
  auto items = dovek_tui::status_line::make_items({I::Model, I::CurrentDir}, false, state);
  // Both fields must yield an item, or the span positions below would not hold.
  ASSERT_EQ(items.size(), 2u);
  auto plain = dovek_tui::status_line::layout::line_of_items(items);
  auto lit = highlight_field(plain, items, I::CurrentDir);
  // Highlighting restyles spans without adding or splitting any.
  ASSERT_EQ(lit.spans.size(), plain.spans.size());
  EXPECT_EQ(lit.spans[0], plain.spans[0]);
  EXPECT_EQ(lit.spans[1], plain.spans[1]);  // the separator
  // Span 0 is the model and span 1 the separator; the rest belong to the current folder, whose
  // text may not change.
  for (size_t i = 2; i < lit.spans.size(); ++i) {
    EXPECT_EQ(lit.spans[i].text, plain.spans[i].text);
    EXPECT_EQ(lit.spans[i].style.fg, (buffer::Color{buffer::Rgb{101, 173, 219}}));
    EXPECT_EQ(lit.spans[i].style.bg, buffer::kReset);
    EXPECT_TRUE(lit.spans[i].style.add & buffer::modifier::kUnderlined);
    EXPECT_TRUE(lit.spans[i].style.add & buffer::modifier::kBold);
  }
}

}  // namespace
}  // namespace dovek_chat::app::status_line::picker::status_line_picker_test
