/*
 * Runs the session-free commands against a state root in a temporary home and checks three things:
 * the lines they emit, whether they ask to exit, and what ends up in config.toml. Each command is
 * a coroutine driven to its end on the fixture's runtime, so its lines are complete when the call
 * returns. The theme and palette are shared by the whole process, so tests that change them put
 * the default back before they finish.
 */
#include "dovek-chat/app/local_commands/local_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tui/highlight.h"
#include "dovek-tui/theme.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::local_commands {
namespace {

namespace fs = std::filesystem;

class LocalCommandsTest : public dovek_testing::TempHomeTest {
 protected:
  // The directory is made before any test body runs, so commands that save find their state root
  // in place.
  LocalCommandsTest() { fs::create_directories(state_root()); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    // Blocks the test's thread until the coroutine finishes, which is why sinks may capture the
    // test's locals by reference.
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }
  [[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> run_command(dovek_tui::slash::SlashCommand command,
                                                                                 LineSink lines) {
    // The qualified name is needed: a plain run would find the fixture's own template above.
    return local_commands::run(*dovek_config::paths::Paths::from_root(state_root()), rt_.blocking_executor(),
                               std::move(command), std::move(lines));
  }
  std::string config_text() const { return dovek_testing::read_file(state_root() / "config.toml"); }

  dovek_async::Runtime rt_{2, 2};
};

// One table covers the exit flag and the exact output. Only Quit exits, and Model stands for the
// commands that are not handled here and stay silent.
TEST_F(LocalCommandsTest, LocalCommands) {
  using Kind = dovek_tui::slash::SlashCommand::Kind;
  struct Case {
    dovek_tui::slash::SlashCommand command;
    bool exit;
    std::vector<std::string> lines;
  } cases[] = {
      {{.kind = Kind::Quit}, true, {}},
      {{.kind = Kind::Appearance, .arg = "blue"}, false, {"unknown appearance: 'blue' (allowed: light, dark)"}},
      {{.kind = Kind::Theme}, false, {"current syntax theme: adaptive default"}},
      {{.kind = Kind::Theme, .arg = "no-such-theme"},
       false,
       {"syntax theme 'no-such-theme' was not found or could not be loaded"}},
      {{.kind = Kind::Unknown, .arg = "frobnicate"},
       false,
       {"unknown command: /frobnicate. type / to browse commands."}},
      {{.kind = Kind::Model}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    auto r = run(run_command(c.command, [&](std::string_view l) { lines.emplace_back(l); }));
    // A theme that cannot be loaded must pass this too: its failure is expected as a line, not as
    // an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.exit) << c.command.arg;
    EXPECT_EQ(lines, c.lines) << c.command.arg;
  }
  // Looked at after the loop, so it holds for the whole table, the rejected palette "blue"
  // included.
  EXPECT_FALSE(fs::exists(state_root() / "config.toml")) << "an unknown theme saves nothing";
}

// The changelog shows the notes of this version and the ones before it as display lines: no
// unreleased section, no heading marks.
TEST_F(LocalCommandsTest, TheChangelogIsTheNotesUpToThisVersion) {
  std::vector<std::string> lines;
  auto r = run(run_command({.kind = dovek_tui::slash::SlashCommand::Kind::Changelog},
                           [&](std::string_view l) { lines.emplace_back(l); }));
  // Both parts matter: the command succeeded, and its value is false because showing notes does
  // not end the chat.
  ASSERT_TRUE(r && !*r);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "What's New in Velmora Dovek");
  // The search compares whole lines, so the version has to stand on a line of its own.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Velmora Dovek 0.1.116"), lines.end());
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("#")) << line;
    EXPECT_EQ(line.find("Unreleased"), std::string::npos) << line;
  }
}

// A known theme is saved and installed; the theme command then names it.
TEST_F(LocalCommandsTest, TheThemeCommandSetsAndSavesATheme) {
  using Kind = dovek_tui::slash::SlashCommand::Kind;
  std::vector<std::string> lines;
  auto notice = [&](std::string_view l) { lines.emplace_back(l); };
  // Only success is asserted here; the output of both runs is compared together below.
  ASSERT_TRUE(run(run_command({.kind = Kind::Theme, .arg = "nord"}, notice)));
  ASSERT_TRUE(run(run_command({.kind = Kind::Theme}, notice)));
  // Setting the theme and asking for it share one sink, so the order of the lines shows that the
  // second run already sees the new theme.
  EXPECT_EQ(lines, (std::vector<std::string>{"(syntax theme: nord)", "current syntax theme: nord"}));
  EXPECT_NE(config_text().find("syntax_theme = \"nord\""), std::string::npos) << config_text();
  // Back to no configured theme for the tests that follow.
  (void)dovek_tui::highlight::initialize_syntax_theme(std::nullopt, std::nullopt);
}

// "LIGHT" must take effect at once as well as be saved, so both the theme in force and the file
// are checked.
TEST_F(LocalCommandsTest, AnAppearanceWordInCapitalsIsKnown) {
  using Kind = dovek_tui::slash::SlashCommand::Kind;
  std::vector<std::string> lines;
  auto notice = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = run(run_command({.kind = Kind::Appearance, .arg = "LIGHT"}, notice));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dovek_tui::theme::theme(), dovek_tui::theme::Theme::Light);
  // Looks for the lower-case word, so the argument must not be saved as typed.
  EXPECT_NE(config_text().find("light"), std::string::npos) << config_text();
  r = run(run_command({.kind = Kind::Appearance}, notice));
  ASSERT_TRUE(r);
  // Back to the default palette for the tests that follow.
  r = run(run_command({.kind = Kind::Appearance, .arg = "dark"}, notice));
  ASSERT_TRUE(r);
  // Three runs wrote to the same sink: set to light, ask, set to dark. The middle line proves that
  // the query reads the palette just applied.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"(appearance: light)", "current appearance: light", "(appearance: dark)"}));
}
}  // namespace
}  // namespace dovek_chat::app::local_commands
