/*
 * Runs CommandCatalog::discover on real files in a temporary folder and checks the commands it
 * returns and the warnings it logs. The tests write their files through the fixture, open a log
 * capture where events matter, and only then call discover, so the captured events come from that
 * call alone.
 */
#include "dovek-runtime/commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_runtime::commands {
namespace {

namespace fs = std::filesystem;

class CommandCatalogTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "commands"; }
  void write(const std::string& name, std::string_view text) {
    fs::create_directories(dir());
    // Binary mode keeps "\r\n" exactly as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before discover runs.
    std::ofstream(dir() / name, std::ios::binary) << text;
  }

  dovek_testing::TempDir tmp_;
};

TEST_F(CommandCatalogTest, ValidFilesBecomeCommandsSortedByName) {
  write("review.md", "---\r\ndescription:  \"Review the diff\" \r\nother: x\r\n---\r\nReview $ARGUMENTS\r\n");
  write("Deploy.MD", "\n## Deploy it  \nsteps\n");
  // 131 characters on one line, so the derived description is cut to the first 120.
  write("long.md", std::string(130, 'x') + "\u00e9\n");
  // Neither the empty description, the indented one nor the line without a colon replaces "first"
  // or makes the front matter malformed.
  write("keep.md", "---\ndescription: first\ndescription:\n  description: indented\nno colon\n---\nbody");
  write("notes.txt", "ignored");
  write(".md", "ignored");
  // The link points to a valid command and the folder has the right extension, yet both are passed
  // over without a warning, as the empty log shows.
  fs::create_symlink(dir() / "review.md", dir() / "linked.md");
  fs::create_directories(dir() / "folder.md");

  dovek_log::Capture log;
  auto catalog = CommandCatalog::discover(dir());
  EXPECT_TRUE(log.events().empty());
  ASSERT_EQ(catalog.size(), 4u);
  // Byte order puts the capital 'D' before the lower-case names.
  EXPECT_EQ(catalog[0], (Command{"Deploy", "Deploy it", dir() / "Deploy.MD", "\n## Deploy it  \nsteps\n"}));
  EXPECT_EQ(catalog[1].name, "keep");
  EXPECT_EQ(catalog[1].description, "first");
  EXPECT_EQ(catalog[1].body, "body");
  EXPECT_EQ(catalog[2].name, "long");
  EXPECT_EQ(catalog[2].description, std::string(120, 'x'));
  EXPECT_EQ(catalog[3], (Command{"review", "Review the diff", dir() / "review.md", "Review $ARGUMENTS\n"}));
}

TEST_F(CommandCatalogTest, InvalidFilesAreSkippedWithTheirWarning) {
  struct Case {
    std::string file, text, message, field, value;
  };
  // Each case breaks one rule: 65 bytes is one over the name limit, 1500 is over the 1024 allowed
  // for a description, and 40000 is over the body limit but well below the file limit, so that
  // file is read in full first.
  std::vector<Case> cases = {
      {"has space.md", "x", "skipping command: invalid name", "command", "has space"},
      {std::string(65, 'n') + ".md", "x", "skipping command: invalid name", "command", std::string(65, 'n')},
      {"only_front.md", "---\ndescription: d\n---\n \n\n", "skipping command: body is empty or too large", "command",
       "only_front"},
      {"huge.md", std::string(40000, 'h'), "skipping command: body is empty or too large", "command", "huge"},
      {"hashes.md", "###\nbody", "skipping command: invalid description", "command", "hashes"},
      {"quotes.md", "---\ndescription: \"\"\n---\nbody", "skipping command: invalid description", "command", "quotes"},
      {"wide.md", "---\ndescription: " + std::string(1500, 'd') + "\n---\nbody",
       "skipping command: invalid description", "command", "wide"},
      {"open.md", "---\ndescription: d\nbody", "skipping command: malformed frontmatter", "command", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Clears the previous case's file, otherwise its warning would be counted again.
    fs::remove_all(dir());
    write(c.file, c.text);
    dovek_log::Capture log;
    EXPECT_TRUE(CommandCatalog::discover(dir()).empty());
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
    EXPECT_EQ(events[0].target, "dovek_runtime::commands");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{c.field, c.value}}));
  }
}

TEST_F(CommandCatalogTest, UnreadableFileNamesItsPath) {
  // The byte 0xff cannot occur in UTF-8, so the file is readable but its text is rejected.
  write("bad.md", "not \xff utf-8");
  dovek_log::Capture log;
  EXPECT_TRUE(CommandCatalog::discover(dir()).empty());
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "skipping unreadable command");
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"path", (dir() / "bad.md").string()}));
}

// Needs a file system that tells letter case apart; elsewhere the three writes would land in one
// file. 'D' sorts before 'd' and 'M' before 'm', hence "x.MD", "x.Md", "x.md".
TEST_F(CommandCatalogTest, ExtensionsDifferingInCaseBothLoadInFileNameOrder) {
  write("x.md", "lower");
  write("x.MD", "upper");
  write("x.Md", "mixed");
  auto catalog = CommandCatalog::discover(dir());
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[0].body, "upper");
  EXPECT_EQ(catalog[1].body, "mixed");
  EXPECT_EQ(catalog[2].body, "lower");
  EXPECT_TRUE(CommandCatalog::discover(tmp_.path() / "missing").empty());
}

}  // namespace
}  // namespace dovek_runtime::commands
