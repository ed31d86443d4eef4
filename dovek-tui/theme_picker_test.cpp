#include "dovek-tui/theme_picker.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::theme_picker {
namespace {

using custom_terminal::input::KeyCode;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;

// Themes by name; "broken" fails to load. The process-wide theme is `active`.
struct FakeThemes : SyntaxThemes {
  std::vector<ThemeEntry> themes;
  std::string active = "startup";
  struct Copy : Saved {
    std::string name;
  };
  std::vector<ThemeEntry> list(const std::filesystem::path&) override { return themes; }
  bool load_and_set(const std::string& name, const std::filesystem::path&) override {
    if (name == "broken") return false;
    active = name;
    return true;
  }
  std::unique_ptr<Saved> save() override {
    auto c = std::make_unique<Copy>();
    c->name = active;
    return c;
  }
  void restore(const Saved& saved) override { active = static_cast<const Copy&>(saved).name; }
  std::optional<std::vector<Line>> highlight(const std::string&, const std::string&) override { return std::nullopt; }
};

FakeThemes fake(std::vector<std::string> names) {
  FakeThemes f;
  for (auto& n : names) f.themes.push_back(ThemeEntry{.name = n, .custom = n == "mine"});
  return f;
}

TEST(ThemePicker, OpensOnTheConfiguredThenTheDefaultThenTheFirstTheme) {
  theme::set_override(theme::Theme::Dark);
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> configured;
    std::string initial;
  };
  for (const auto& c : std::vector<Case>{{{"a", "catppuccin-mocha", "b"}, std::nullopt, "catppuccin-mocha"},
                                         {{"a", "catppuccin-mocha", "b"}, "b", "b"},
                                         {{"a", "catppuccin-mocha"}, "gone", "catppuccin-mocha"},
                                         {{"a", "b"}, "gone", "a"}}) {
    auto f = fake(c.names);
    ThemePicker p(f, "/themes", c.configured);
    EXPECT_EQ(p.initial_name(), c.initial);
    EXPECT_TRUE(p.view().items[p.view().selected].current);
  }
  theme::set_override(std::nullopt);
}

TEST(ThemePicker, PreviewFilterAndBothWaysOut) {
  auto f = fake({"alpha", "broken", "mine", "beta"});
  ThemePicker p(f, "/themes", "alpha");
  EXPECT_EQ(p.view().title, "Select Syntax Theme \u00b7 custom .tmTheme: ~/.velmora/themes \u00b7 type to filter");
  EXPECT_EQ(p.view().items[2].description, "(custom)");
  p.handle_key(key(KeyCode::Down));
  EXPECT_EQ(f.active, "startup");  // a theme that fails to load leaves the current one
  p.handle_key(key(KeyCode::Down));
  EXPECT_EQ(f.active, "mine");
  EXPECT_EQ(p.handle_key(key(KeyCode::Esc)), Outcome(Cancelled{}));
  EXPECT_EQ(f.active, "startup");
  p.handle_key(ch(U'B'));
  EXPECT_EQ(p.view().title, "Select Syntax Theme \u00b7 filter: B");
  EXPECT_EQ(p.matches(), (std::vector<size_t>{1, 3}));
  EXPECT_EQ(f.active, "startup");  // the first match is "broken"
  p.handle_key(key(KeyCode::Down));
  EXPECT_EQ(f.active, "beta");
  EXPECT_EQ(p.handle_key(key(KeyCode::Enter)), Outcome(Chosen{.name = "beta"}));
  EXPECT_EQ(f.active, "startup");
  p.handle_key(ch(U'z'));
  EXPECT_TRUE(p.matches().empty());
  EXPECT_EQ(p.handle_key(key(KeyCode::Enter)), Outcome(Continue{}));
}

TEST(ThemePicker, PreviewBelowANarrowListAndBesideAWideOne) {
  auto f = fake({"alpha"});
  ThemePicker p(f, "/themes", std::nullopt);
  Buffer narrow(Rect{.x = 0, .y = 0, .width = 60, .height = 10});
  p.render(narrow.area(), narrow);
  const auto rows = rows_of(narrow);
  EXPECT_EQ(rows[6], "  fn greet(name: &str) -> String {");
  EXPECT_EQ(rows[7], "-     format!(\"Hello, {}!\", name)");
  EXPECT_EQ(narrow.at(0, 7).bg, custom_terminal::buffer::Color(custom_terminal::buffer::Indexed{52}));
  Buffer wide(Rect{.x = 0, .y = 0, .width = 100, .height = 10});
  p.render(wide.area(), wide);
  EXPECT_EQ(rows_of(wide)[0].substr(rows_of(wide)[0].find("fn")), "fn greet(name: &str) -> String {");
}

}  // namespace
}  // namespace dovek_tui::theme_picker
