/*
 * Tests that the writers of the configuration file keep each other's changes, refuse bad input
 * without touching the file, and report in fixed sentences. The fixture's cases work on a state
 * root inside a temporary home; those that save something load the file again, so what they check
 * is what was stored. Theme and highlighter choices live in process-wide state outside that home,
 * so the cases that change them put them back at the end.
 */
#include "dovek-cli/config_edits.h"
#include "velmora-program/settings_edits.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/config_command.h"
#include "dovek-cli/trust_command.h"
#include "dovek-tui/highlight.h"
#include "dovek-tui/theme.h"
#include "fs/entry.h"
#include "testing/temp_home.h"
#include "velmora-program/appearance.h"
#include "velmora-program/browser_settings.h"
#include "velmora-program/config_lock.h"
#include "velmora-program/run_trust.h"
#include "velmora-program/service_accounts.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using dovek_config::Config;
using dovek_config::trust::TrustLevel;

class ConfigWritersTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    // The tests look up work_ by its exact text among the recorded projects, so the home's real
    // path is used: behind a symbolic link the same directory could be spelled in two ways and the
    // lookup would miss.
    work_ = *dovek_fs::file::real_path(home()) / "work";
    fs::create_directories(work_);
  }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // Reads the file on each call, so a check cannot pass on a value that exists in memory alone.
  Config load() const { return *Config::load(paths()); }
  fs::path work_;
};

// Every writer changes its own key and keeps what another writer saved before it.
TEST_F(ConfigWritersTest, EachWriterKeepsTheOthersChanges) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string w = work_.string();
  // One way of changing the configuration: write makes the change, and saved tells from a freshly
  // loaded Config whether it is still there.
  struct Writer {
    const char* name;
    std::function<std::expected<void, velmora_program::CliError>()> write;
    std::function<bool(const Config&)> saved;
  };
  // Positions matter: the loop below knows the trust writers as rows 1 and 8 to 10. A row added
  // before them, or a trust row placed elsewhere, needs that condition changed.
  const Writer writers[] = {
      {"config set",
       [&] {
         return cmd::config::show(paths(), {velmora_program::ConfigCommand::Set{"default_model", "m2"}}, sink, sink);
       },
       [](const Config& c) { return c.default_model == "m2"; }},
      {"trust add", [&] { return cmd::trust::run(paths(), {velmora_program::TrustCommand::Add{work_}}, env(), sink); },
       [&](const Config& c) { return c.projects.contains(w); }},
      {"chrome", [&] { return velmora_program::browser_settings::set_chrome_enabled(paths(), true); },
       [](const Config& c) { return c.browser.chrome_enabled; }},
      {"pelko off", [&] { return velmora_program::browser_settings::set_pelko_enabled(paths(), false, env()); },
       [](const Config& c) { return !c.browser.enabled; }},
      {"appearance",
       [&] { return velmora_program::appearance::set_appearance(paths(), /*light=*/true, [](std::string_view) {}); },
       [](const Config& c) { return c.term_bg == "light"; }},
      {"syntax theme",
       [&] { return velmora_program::appearance::set_syntax_theme(paths(), "nord", [](std::string_view) {}); },
       [](const Config& c) { return c.syntax_theme == "nord"; }},
      {"use memories",
       [&] {
         return velmora_program::appearance::set_memory_switch(
             paths(), velmora_program::appearance::MemorySwitch::UseMemories, false);
       },
       [](const Config& c) { return c.memory && c.memory->use_memories == false && !c.memory->generate_memories; }},
      {"mcp switch",
       [&] {
         return velmora_program::config_lock::update(paths(), [](Config& c) {
           return velmora_program::settings_edits::set_mcp_server_enabled(c, "builtin/computer-use", false);
         });
       },
       [](const Config& c) { return !c.computer.enabled; }},
      {"trust remove",
       [&] { return cmd::trust::run(paths(), {velmora_program::TrustCommand::Remove{work_}}, env(), sink); },
       [&](const Config& c) { return !c.projects.contains(w); }},
      {"client trust",
       [&]() -> std::expected<void, velmora_program::CliError> {
         auto view = cmd::trust::set_trust(paths(), {w, w}, TrustLevel::Untrusted, env());
         if (!view) return std::unexpected(view.error());
         return {};
       },
       [&](const Config& c) { return c.projects.contains(w); }},
      {"dialog trust",
       [&] {
         return velmora_program::run_trust::save_trust(paths(),
                                                       *dovek_config::trust::resolve_trust_target(work_, env()));
       },
       [&](const Config& c) { return c.projects.at(w).trust_level == TrustLevel::Trusted; }},
  };
  // After writer i, the checks of rows 0 to i run against the file: 66 pairs for the 11 rows, less
  // the 6 where a later trust writer replaced the entry.
  for (size_t i = 0; i < std::size(writers); ++i) {
    auto ok = writers[i].write();
    ASSERT_TRUE(ok) << writers[i].name << ": " << ok.error().display();
    Config c = load();
    // The four trust writers change one entry: only the latest of them holds.
    for (size_t j = 0; j <= i; ++j) {
      // With i at 9, rows 1 and 8 are skipped, while row 9 is checked because j < i is false. With
      // i at 7, row 1 is still checked, since no later trust writer has run.
      bool overwritten = (j == 1 || j >= 8) && j < i && i >= 8;
      if (!overwritten) {
        EXPECT_TRUE(writers[j].saved(c)) << writers[j].name << " after " << writers[i].name;
      }
    }
  }
  std::fclose(sink);
  // The appearance rows changed the process-wide theme; without the reset, later cases would start
  // from it.
  dovek_tui::theme::set_override(std::nullopt);
  dovek_tui::highlight::initialize_syntax_theme(std::nullopt, std::nullopt);
}

TEST_F(ConfigWritersTest, SyntaxThemeIsLoadedBeforeItIsSaved) {
  std::vector<std::string> lines;
  auto emit = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string text = "# mine\nsyntax_theme = \"nord\"\n";
  std::ofstream(state_root() / "config.toml") << text;
  auto missing = velmora_program::appearance::set_syntax_theme(paths(), "no-such-theme", emit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "syntax theme 'no-such-theme' was not found or could not be loaded");
  EXPECT_EQ(dovek_testing::read_file(state_root() / "config.toml"), text);
  // A custom theme of the themes folder; a link to one is not followed.
  fs::create_directories(state_root() / "themes");
  std::ofstream(state_root() / "themes" / "mine.tmTheme") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>name</key><string>Mine</string><key>settings</key><array>
<dict><key>settings</key><dict><key>foreground</key><string>#101010</string></dict></dict>
</array></dict></plist>
)";
  // The link leads to a loadable theme, so its refusal below comes from being a link and not from
  // bad contents.
  fs::create_symlink(state_root() / "themes" / "mine.tmTheme", state_root() / "themes" / "linked.tmTheme");
  EXPECT_FALSE(velmora_program::appearance::set_syntax_theme(paths(), "linked", emit));
  ASSERT_TRUE(velmora_program::appearance::set_syntax_theme(paths(), "mine", emit));
  EXPECT_EQ(load().syntax_theme, "mine");
  EXPECT_EQ(dovek_tui::highlight::configured_syntax_theme_name(), "mine");
  EXPECT_EQ(lines, (std::vector<std::string>{"(syntax theme: mine)"}));

  // The saved theme goes away: the background still changes, with a warning first.
  fs::remove(state_root() / "themes" / "mine.tmTheme");
  lines.clear();
  ASSERT_TRUE(velmora_program::appearance::set_appearance(paths(), /*light=*/true, emit));
  EXPECT_EQ(load().term_bg, "light");
  // The comparison fixes the order as well: the warning comes before the confirmation, and the
  // missing theme does not stop the change.
  EXPECT_EQ(lines, (std::vector<std::string>{"warning: syntax theme 'mine' could not be loaded; using catppuccin-latte",
                                             "(appearance: light)"}));
  dovek_tui::theme::set_override(std::nullopt);
  dovek_tui::highlight::initialize_syntax_theme(std::nullopt, std::nullopt);
}

// Two threads save to one file, each changing a different part of it. If loading and saving were
// not covered by one lock, a writer could save an old copy over the other's entry, and a count at
// the end would fall below 20.
TEST_F(ConfigWritersTest, TwoWritersRacingLoseNothing) {
  constexpr int kEach = 20;
  for (int i = 0; i < kEach; ++i) fs::create_directories(work_ / std::to_string(i));
  auto trusting = std::thread([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(cmd::trust::set_trust(paths(),
                                        {(work_ / std::to_string(i)).string(), (work_ / std::to_string(i)).string()},
                                        TrustLevel::Trusted, env()));
  });
  auto setting = std::thread([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(velmora_program::config_lock::update(
          paths(), [i](Config& c) -> std::expected<void, velmora_program::CliError> {
            // A new key in each round, m0 to m19 with 1000 to 1019, so a lost save shows as a
            // missing entry and is not covered by a later one.
            c.model_context_windows["m" + std::to_string(i)] = 1000 + i;
            return {};
          }));
  });
  trusting.join();
  setting.join();
  Config c = load();
  EXPECT_EQ(c.projects.size(), size_t{kEach});
  EXPECT_EQ(c.model_context_windows.size(), size_t{kEach});
}

TEST_F(ConfigWritersTest, AFailedChangeLeavesTheFileAsItWas) {
  const std::string text = "# mine\ndefault_model = \"a\"\n";
  std::ofstream(state_root() / "config.toml") << text;
  auto r = velmora_program::config_lock::update(paths(), [](Config& c) {
    // This change succeeds in memory before the next step fails; the file must show no trace of
    // it.
    c.default_model = "changed";
    return velmora_program::settings_edits::set_mcp_server_enabled(c, "nobody", true);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unknown MCP server 'nobody'");
  EXPECT_EQ(dovek_testing::read_file(state_root() / "config.toml"), text);
  auto unknown = velmora_program::service_accounts::switch_mcp_server(paths(), "nobody", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown MCP server 'nobody'");
  EXPECT_EQ(dovek_testing::read_file(state_root() / "config.toml"), text);
  // Turning Pelko on needs an installation, which the test environment lacks; turning it off does
  // not, as the first case shows.
  auto pelko = velmora_program::browser_settings::set_pelko_enabled(paths(), true, env());
  ASSERT_FALSE(pelko);
  EXPECT_EQ(pelko.error().display(), "Install Pelko before enabling its browser extension.");
  EXPECT_EQ(dovek_testing::read_file(state_root() / "config.toml"), text);
}

TEST(McpServerSwitch, ConfiguredNamesComeBeforeTheBuiltInBrowserNames) {
  Config c;
  c.mcp.emplace();
  // Indexing inserts the entry, giving a configured server the same name as a built-in one.
  c.mcp->servers["playwright"].enabled = true;
  ASSERT_TRUE(velmora_program::settings_edits::set_mcp_server_enabled(c, "playwright", false));
  EXPECT_FALSE(c.mcp->servers["playwright"].enabled);
  EXPECT_FALSE(c.playwright.enabled);
  // The builtin/ prefix reaches the browser settings: chrome switches chrome_enabled, and pelko
  // the plain enabled flag.
  ASSERT_TRUE(velmora_program::settings_edits::set_mcp_server_enabled(c, "builtin/chrome", true));
  ASSERT_TRUE(velmora_program::settings_edits::set_mcp_server_enabled(c, "builtin/pelko", true));
  EXPECT_TRUE(c.browser.chrome_enabled);
  EXPECT_TRUE(c.browser.enabled);
  velmora_program::settings_edits::apply_model_selection(c, "openai", "gpt-5.2", dovek_config::model_options::Speed{});
  EXPECT_EQ(c.default_model_provider, "openai");
  EXPECT_EQ(c.default_model, "gpt-5.2");
}

TEST_F(ConfigWritersTest, BrowserMenuFollowsTheSettings) {
  using A = velmora_program::browser_settings::BrowserSettingsAction;
  auto actions = [&] {
    std::vector<A> out;
    auto items = velmora_program::browser_settings::menu_items(paths(), env());
    for (const auto& item : *items) out.push_back(item.action);
    return out;
  };
  EXPECT_EQ(actions(), (std::vector<A>{A::EnableChrome, A::InstallPelko, A::Refresh}));
  std::ofstream(state_root() / "config.toml") << "[browser]\nenabled = true\nchrome_enabled = true\n";
  auto items = *velmora_program::browser_settings::menu_items(paths(), env());
  // Asserted, not expected: with fewer items the indexing below would read past the end.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].label, "Disable Google Chrome");
  // The two bytes are the UTF-8 middle dot. Enabled and installed are separate facts, so a missing
  // Pelko can be offered for installing and for disabling at once.
  EXPECT_EQ(items[2].description, "Enabled \xc2\xb7 installation missing");
  EXPECT_EQ(actions(),
            (std::vector<A>{A::DisableChrome, A::InstallPelko, A::DisablePelko, A::CheckChrome, A::Refresh}));
}

TEST_F(ConfigWritersTest, BrowserActionsAnswerWithTheirSentence) {
  using A = velmora_program::browser_settings::BrowserSettingsAction;
  dovek_async::Runtime rt(1, 1);
  // Runs one action to its end and flattens the result to text; the prefix keeps a failure apart
  // from a success sentence.
  auto apply = [&](A action) {
    // The operation is passed as a parameter, so it is moved into the coroutine's own frame; a
    // capture would stay in the lambda object, which the frame does not own.
    return dovek_async::spawn(
               rt.executor(),
               [](auto op) -> dovek_async::Async<std::string> {
                 auto r = co_await std::move(op);
                 co_return r ? *r : "error: " + r.error().display();
               }(velmora_program::browser_settings::apply_action(paths(), action, env(), rt.blocking_executor())))
        .wait();
  };
  EXPECT_EQ(apply(A::EnableChrome), "Google Chrome enabled. Open the profile with the Velmora extension.");
  EXPECT_TRUE(load().browser.chrome_enabled);
  EXPECT_EQ(apply(A::DisableChrome), "Google Chrome disabled.");
  EXPECT_FALSE(load().browser.chrome_enabled);
  EXPECT_EQ(apply(A::DisablePelko), "Pelko disabled.");
  EXPECT_EQ(apply(A::EnablePelko), "error: Install Pelko before enabling its browser extension.");
  EXPECT_EQ(apply(A::Refresh), "Browser settings refreshed.");
}

TEST(TermBackground, TheEnvironmentWinsWhenItNamesABackground) {
  dovek_config::Config c;
  c.term_bg = "light";
  struct Row {
    std::optional<std::string> variable;
    std::optional<std::string> configured;
    std::optional<dovek_tui::theme::Theme> want;
  };
  // The variable is trimmed and compared without case, so " Light " counts. An unknown word such
  // as blue gives way to the configured value, and with neither set no override remains.
  const Row rows[] = {
      {" Light ", std::nullopt, dovek_tui::theme::Theme::Light},
      {"blue", "dark", dovek_tui::theme::Theme::Dark},
      {std::nullopt, "light", dovek_tui::theme::Theme::Light},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    std::map<std::string, std::string, std::less<>> vars;
    if (r.variable) vars["VELMORA_TERM_BG"] = *r.variable;
    c.term_bg = r.configured;
    // The override is process-wide and the rows run in order, so the last row also proves that the
    // light override left by the third is cleared.
    velmora_program::appearance::term_bg_override(c, dovek_env::Environment(vars, std::nullopt));
    EXPECT_EQ(dovek_tui::theme::current_override(), r.want) << r.variable.value_or("-");
  }
  dovek_tui::theme::set_override(std::nullopt);
}

}  // namespace
}  // namespace velmora
