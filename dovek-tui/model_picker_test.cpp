/*
 * Checks the pickers mostly through their public state: titles, rows, matches and the selected
 * index. Drawing is tested only for the no-match line. The model and effort cases share one
 * catalogue of three models, so its order matters: the expected numbers are indexes into it.
 */
#include "dovek-tui/model_picker.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::model_picker {
namespace {

using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;

// Index 1 is the only model with efforts and a default, and index 2 the only one outside
// "velmora", which gives it a prefixed key and a second header.
std::vector<CatalogueModel> catalogue() {
  return {{.id = "swift-1",
           .provider = "velmora",
           .display_name = "Swift",
           .description = "fast",
           .efforts = {},
           .default_effort = {}},
          {.id = "deep-2",
           .provider = "velmora",
           .display_name = "Deep",
           .description = "careful",
           .efforts = {"low", "high"},
           .default_effort = "high"},
          {.id = "llama",
           .provider = "local",
           .display_name = "Llama",
           .description = "on this machine",
           .efforts = {},
           .default_effort = {}}};
}

TEST(ModelPicker, FindsTheCurrentModelByItsKey) {
  struct Case {
    std::string key;
    std::optional<size_t> current;
  };
  // "llama" misses because its key is "local/llama", and "velmora/deep-2" misses because velmora
  // keys are the bare id.
  for (const auto& c : std::vector<Case>{
           {"deep-2", 1}, {"local/llama", 2}, {"llama", std::nullopt}, {"velmora/deep-2", std::nullopt}}) {
    auto p = ModelPicker::ready(catalogue(), c.key);
    std::optional<size_t> current;
    for (size_t i = 0; i < p.view().items.size(); ++i)
      if (p.view().items[i].current) current = i;
    EXPECT_EQ(current, c.current) << c.key;
    // With no query the row number equals the catalogue index.
    EXPECT_EQ(p.view().selected, c.current.value_or(0)) << c.key;
  }
  auto p = ModelPicker::ready(catalogue(), "deep-2");
  EXPECT_EQ(p.view().title, "Select Model \u00b7 type to filter");
  EXPECT_EQ(p.view().items[0].header, "Velmora");
  // The same provider as the row above, so no header is repeated.
  EXPECT_EQ(p.view().items[1].header, std::nullopt);
  EXPECT_EQ(p.view().items[2].header, "Ollama");
  EXPECT_EQ(ModelPicker::ready({}, "x").view().title, "No Supported Curated Models");
}

TEST(ModelPicker, QueryFiltersKeepsTheSelectionAndShowsNoMatch) {
  auto p = ModelPicker::ready(catalogue(), "deep-2");
  EXPECT_TRUE(p.handle_search_key(ch(U'E')));
  // The "e" of "velmora" doesn't count, since the key of "swift-1" leaves the provider out.
  EXPECT_EQ(p.matches(), (std::vector<size_t>{1}));  // "Deep"; the key "deep-2" too
  EXPECT_EQ(p.view().title, "Select Model \u00b7 filter: E");
  // Alt+x and Down are left to the host and don't touch the query.
  EXPECT_FALSE(p.handle_search_key(ch(U'x', mods::kAlt)));
  EXPECT_FALSE(p.handle_search_key(key(KeyCode::Down)));
  for (char32_t c : {U'z', U'\u00e9'}) EXPECT_TRUE(p.handle_search_key(ch(c)));
  EXPECT_TRUE(p.matches().empty());
  // Four rows is the least height that shows the message; the buffer of three below must leave it
  // out.
  Buffer tall(Rect{.x = 0, .y = 0, .width = 40, .height = 4});
  p.render(tall.area(), tall);
  EXPECT_TRUE(rows_of(tall)[1].starts_with("\u2502  No models match \u201cEz\u00e9\u201d "));
  Buffer low(Rect{.x = 0, .y = 0, .width = 40, .height = 3});
  p.render(low.area(), low);
  EXPECT_EQ(rows_of(low)[1].find("No models"), std::string::npos);
  EXPECT_TRUE(p.handle_search_key(key(KeyCode::Backspace)));
  EXPECT_EQ(p.query(), "Ez");
  EXPECT_TRUE(p.handle_search_key(ch(U'u', mods::kCtrl)));
  EXPECT_EQ(p.matches().size(), 3u);
  // Nothing was selected while nothing matched, so there is no model to keep and the selection
  // starts at row 0, not back at "deep-2".
  EXPECT_EQ(p.view().selected, 0u);
  // The tab and the newline are dropped, which joins the pieces into "llama".
  p.append_query("ll\tam\na");
  EXPECT_EQ(p.query(), "llama");
  EXPECT_EQ(p.matches(), (std::vector<size_t>{2}));
}

TEST(ModelPicker, QueryMatchesLettersBeyondAsciiInAnyCase) {
  auto c = catalogue();
  // The lower-case query has to find the capital "É", which ASCII-only lowering would miss.
  c[2].display_name = "Modèle ÉCLAIR";
  auto p = ModelPicker::ready(c, "");
  p.append_query("\u00e9cl");  // "écl"
  EXPECT_EQ(p.matches(), (std::vector<size_t>{2}));
  p.append_query("\u00c0");  // "À": in no name
  EXPECT_TRUE(p.matches().empty());
}

TEST(EffortPicker, LevelsDefaultAndCurrent) {
  using effort_picker::EffortPicker;
  auto c = catalogue();
  // Only "low" parses, and one level is too few for a picker.
  c[0].efforts = {"low", "very much"};
  EXPECT_FALSE(EffortPicker::for_model(c[0], std::nullopt));
  auto p = EffortPicker::for_model(c[1], std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->view.title, "Select Reasoning Effort");
  EXPECT_EQ(p->view.items[0].label, "low");
  EXPECT_EQ(p->view.items[1].label, "high");
  EXPECT_EQ(p->view.items[1].description, "(default)");
  // With no current level the default, "high" on row 1, is selected.
  EXPECT_EQ(p->view.selected, 1u);
  // The current level takes precedence over the default.
  auto low = EffortPicker::for_model(c[1], dovek_protocol::v1::Effort::Low);
  EXPECT_EQ(low->view.selected, 0u);
  EXPECT_TRUE(low->view.items[0].current);
}

TEST(SkillsPicker, OneNumberedItemPerSkill) {
  skills_picker::SkillsPicker p({{.name = "review", .description = "Review a diff", .path = "/s/review", .body = ""}});
  EXPECT_EQ(p.view.title, "Select Skill");
  ASSERT_EQ(p.view.items.size(), 1u);
  EXPECT_EQ(p.view.items[0].label, "review");
  EXPECT_EQ(p.view.items[0].description, "Review a diff");
  EXPECT_TRUE(p.view.numbered);
}

}  // namespace
}  // namespace dovek_tui::model_picker
