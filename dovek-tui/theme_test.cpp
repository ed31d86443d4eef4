#include "dovek-tui/theme.h"

#include <gtest/gtest.h>

#include "env/environment.h"

namespace dovek_tui {

namespace {

using dovek_tui::theme::Theme;

dovek_env::Environment env_with(std::optional<std::string> term_bg) {
  std::map<std::string, std::string, std::less<>> vars;
  if (term_bg) vars["VELMORA_TERM_BG"] = *term_bg;
  return dovek_env::Environment(std::move(vars), std::nullopt);
}

TEST(Theme, ParseTable) {
  struct Case {
    const char* text;
    std::optional<Theme> theme;
  } cases[] = {{"dark", Theme::Dark}, {"light", Theme::Light},  {"  LIGHT\n", Theme::Light}, {"Dark", Theme::Dark},
               {"", std::nullopt},    {"purple", std::nullopt}, {"light dark", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::theme::parse(c.text), c.theme) << c.text;
}

TEST(Theme, PrecedenceTable) {
  // The variable wins over the configured theme at start-up; without an override the variable
  // alone decides each call; with neither, dark.
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> configured;
    std::optional<Theme> startup;
    Theme in_force;
  } cases[] = {
      {"light", "dark", Theme::Light, Theme::Light},
      {"dark", "light", Theme::Dark, Theme::Dark},
      {"bogus", "light", Theme::Light, Theme::Light},
      {std::nullopt, "light", Theme::Light, Theme::Light},
      {std::nullopt, "purple", std::nullopt, Theme::Dark},
      {std::nullopt, std::nullopt, std::nullopt, Theme::Dark},
      {" Light ", std::nullopt, Theme::Light, Theme::Light},
      {"\xff", "light", Theme::Light, Theme::Light},  // not Unicode: ignored
      {"\xff", std::nullopt, std::nullopt, Theme::Dark},
  };
  for (const auto& c : cases) {
    auto env = env_with(c.variable);
    auto startup = dovek_tui::theme::startup_override(env, c.configured);
    EXPECT_EQ(startup, c.startup) << c.variable.value_or("-") << " / " << c.configured.value_or("-");
    EXPECT_EQ(dovek_tui::theme::theme_in(startup, env), c.in_force) << c.variable.value_or("-");
  }
}

TEST(Theme, WithoutAnOverrideTheVariableDecidesEachCall) {
  EXPECT_EQ(dovek_tui::theme::theme_in(std::nullopt, env_with("light")), Theme::Light);
  EXPECT_EQ(dovek_tui::theme::theme_in(std::nullopt, env_with("dark")), Theme::Dark);
  EXPECT_EQ(dovek_tui::theme::theme_in(std::nullopt, env_with(std::nullopt)), Theme::Dark);
  // The override, once set, holds whatever the variable says.
  EXPECT_EQ(dovek_tui::theme::theme_in(Theme::Light, env_with("dark")), Theme::Light);
}

TEST(Theme, ProcessOverride) {
  dovek_tui::theme::set_override(Theme::Light);
  EXPECT_EQ(dovek_tui::theme::theme(), Theme::Light);
  dovek_tui::theme::set_override(std::nullopt);
  EXPECT_EQ(dovek_tui::theme::current_override(), std::nullopt);
}

}  // namespace

}  // namespace dovek_tui
