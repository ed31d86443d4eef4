/*
 * Tests the changelog from parsing to the acknowledged notice. The plain tests pin the built-in
 * notes, the rules for headings and the display lines. The WhatsNewTest cases run against a
 * temporary state root, where they write the changelog state or the updater's state, ask for a
 * notice, and then compare both the answer and the bytes left in the state file. The expected
 * texts are tied to the running version 0.1.116 and its notes, so a new release changes them
 * together.
 */
#include <fstream>
#include <string>

#include "config/paths.h"
#include "dovek-chat/app/changelog/changelog.h"
#include "log/log.h"
#include "testing/golden.h"
#include "testing/temp_home.h"
#include "updater/state.h"

namespace dovek_chat::app::changelog {
namespace {

namespace fs = std::filesystem;
using dovek_formats::SemVer;

// The newest section after trimming: no blank line at either end, but the ones between its parts
// are kept.
const char* const kCurrentNotes =
    "### Added\n\n- With the unpacked Velmora extension installed in Google Chrome, enable it in `/browser` to find a "
    "tab and work with its forms. Chrome access is independent of Pelko and Computer use.\n\n### Changed\n\n- The "
    "default status line shows your project, Git branch, and open pull request, with session usage, cost, and task "
    "progress on a second row.\n\n### Fixed\n\n- Delete an idle remote session directly from its open conversation.";

TEST(Changelog, BuiltInNotes) {
  auto entries = changelog_text();
  // One section for each patch number from 35 to 116: 116 - 35 + 1 = 82. The undated "Unreleased"
  // heading adds none.
  ASSERT_EQ(entries.size(), 82u);
  EXPECT_EQ(entries.front().version.to_string(), "0.1.116");
  EXPECT_EQ(entries.back().version.to_string(), "0.1.35");
  EXPECT_EQ(entries.front().notes, kCurrentNotes);
  EXPECT_EQ(render_whats_new({entries.front()}),
            std::string("# What's New in Velmora Dovek\n\n## Velmora Dovek 0.1.116\n\n") + kCurrentNotes);
  EXPECT_EQ(render_whats_new({}), "# What's New in Velmora Dovek");
  EXPECT_EQ(strip_bold_markers("**Review** patches"), "Review patches");
}

// Every release's notes as /changelog shows them, in order: the built-in notes must survive any
// change to how they are carried.
TEST(Changelog, EveryNoteAsShown) {
  std::string shown;
  for (const auto& line : app::changelog::changelog_lines(render_whats_new(changelog_text()))) shown += line + "\n";
  // Compares with a stored copy of the rendered notes, so any edit to the notes needs the golden
  // file updated too.
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-chat/app/testdata/changelog.txt", shown));
  // Holds while no built-in section is newer than the running version, because whats_new() filters
  // those out and the right side does not.
  EXPECT_EQ(whats_new(), render_whats_new(changelog_text()));
}

TEST(Changelog, WhatsNewLeavesOutLaterReleases) {
  auto entries = parse_changelog(
      "## [0.1.117] - 2026-01-02\n- later\n## [0.1.116] - 2026-01-01\n- now\n"
      "## [0.1.116-rc.1] - 2025-12-30\n- candidate\n");
  // Of the three sections 0.1.117 is newer than the given version and is left out; the other two
  // come out reversed, the candidate before its release.
  EXPECT_EQ(whats_new_text(*SemVer::parse("0.1.116"), entries),
            "# What's New in Velmora Dovek\n\n## Velmora Dovek 0.1.116-rc.1\n\n- candidate\n\n"
            "## Velmora Dovek 0.1.116\n\n- now");
  EXPECT_NE(whats_new().find("## Velmora Dovek 0.1.116\n"), std::string::npos);
}

TEST(Changelog, DisplayLines) {
  // "  ### Fixed" loses its indentation, seven hashes are one too many for a heading, "#nospace"
  // lacks the space, and the line of three spaces is kept as it is. The final newline adds no
  // empty line.
  EXPECT_EQ(app::changelog::changelog_lines("## Added\n- one\n  ### Fixed\n####### seven\n#nospace\n   \ntext\n"),
            (std::vector<std::string>{"Added", "\u2022 one", "Fixed", "####### seven", "#nospace", "   ", "text"}));
}

TEST(Changelog, HeadingsThatOpenNoSection) {
  // Four headings fail, each for its own reason: no date, a date of eight characters, no brackets,
  // and a bracketed text that is not a version. Their lines "soon", "a", "b" and "d" must not leak
  // into a neighbouring section. Mixed CRLF and LF endings and a last line without a newline are
  // covered as well.
  auto entries = parse_changelog(
      "# Changelog\r\nintro\r\n## [Unreleased]\r\n- soon\r\n## [0.1.200] - 2026-1-1\r\n- a\r\n"
      "## 0.1.201 - 2026-01-01\n- b\n## [0.1.3] - 2026-01-02\n\n- c\r\n\n## [x] - 2026-01-03\n- d\n"
      "## [0.1.2-rc.1+b] - 2026-01-01\n- e");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].version.to_string(), "0.1.3");
  EXPECT_EQ(entries[0].notes, "- c");
  EXPECT_EQ(entries[1].version.to_string(), "0.1.2-rc.1+b");
  // Two entries render oldest first.
  EXPECT_EQ(render_whats_new(entries),
            "# What's New in Velmora Dovek\n\n## Velmora Dovek 0.1.2-rc.1+b\n\n- e\n\n## Velmora Dovek 0.1.3\n\n- c");
}

// Holds the helpers for placing and reading state files below the test's own root, so that a test
// decides what an earlier start or the updater left behind.
class WhatsNewTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // Spelled out and not taken from Paths, so the tests also pin where the state is kept.
  fs::path state_file() const { return state_root() / "update" / "changelog.json"; }
  std::string state() const { return dovek_testing::read_file(state_file()); }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
  // text is on file before the next call reads it.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Must match the pretty-printed state byte for byte, two-space indentation and no final newline
  // included, since tests compare it with the raw file.
  static std::string state_of(const char* v) {
    return std::string("{\n  \"schema_version\": 1,\n  \"last_seen_version\": \"") + v + "\"\n}";
  }
  // The updater's state file as the updater writes it, recording `installed`.
  static std::string updater_state(const char* installed) {
    return dovek_updater::state::UpdateState{.current_version = installed,
                                             .last_status = dovek_updater::state::UpdateStatus::Installed,
                                             .message = "Installed",
                                             .updated_at = 1}
        .to_text();
  }
};

// With neither state file present there is no notice, yet the running version is recorded, so the
// next update has something to compare with.
TEST_F(WhatsNewTest, FirstInstallationIsSilent) {
  EXPECT_FALSE(whats_new(paths()).has_value());
  EXPECT_EQ(state(), state_of("0.1.116"));
}

TEST_F(WhatsNewTest, UpdateFromTheUpdatersVersionShowsOnceAfterAcknowledgement) {
  write(state_root() / "update" / "version.json", updater_state("0.1.115"));
  // `n` keeps the lock from here on, which is why the second call below is refused although the
  // state still says nothing.
  auto n = whats_new(paths());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->text(), std::string("# What's New in Velmora Dovek\n\n## Velmora Dovek 0.1.116\n\n") + kCurrentNotes);
  // Asking for the notice writes nothing; only the acknowledgement does.
  EXPECT_FALSE(fs::exists(state_file()));
  // Another start while the notice is held shows nothing.
  EXPECT_FALSE(whats_new(paths()).has_value());
  n->acknowledge();
  EXPECT_EQ(state(), state_of("0.1.116"));
  fs::remove(state_file());
  // Puts an older version back, so that a second write by the copy would show as 0.1.116.
  write(state_file(), state_of("0.1.115"));
  // The copy shares the Ack with `n`, whose path has already been taken.
  WhatsNew copy = *n;
  copy.acknowledge();  // taken already: nothing written
  EXPECT_EQ(state(), state_of("0.1.115"));
}

// Only a state file that the updater's own reader accepts tells of an update; any other start
// without a changelog state is a first installation.
TEST_F(WhatsNewTest, TheUpdatersStateCountsOnlyWhenItsReaderAcceptsIt) {
  // `shown` also decides what is expected on disk: a shown notice leaves no changelog state yet, a
  // silent start records the running version.
  struct Case {
    std::string version_json;
    bool shown;
  };
  const Case cases[] = {
      {updater_state("0.1.115"), true},
      {updater_state("0.1.116"), false},
      {updater_state("not-a-version"), false},
      {R"({"schema_version":1,"current_version":"0.1.115"})", false},
      {R"({"current_version":"0.1.115"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A silent round leaves 0.1.116 recorded, and a changelog state is consulted before the
    // updater's file, so it has to go before the next case.
    fs::remove(state_file());
    write(state_root() / "update" / "version.json", c.version_json);
    // Goes out of scope with each round and releases its lock; otherwise the round after a shown
    // notice would be refused.
    auto n = whats_new(paths());
    EXPECT_EQ(n.has_value(), c.shown) << c.version_json;
    if (!c.shown) EXPECT_EQ(state(), state_of("0.1.116")) << c.version_json;
    else EXPECT_FALSE(fs::exists(state_file())) << c.version_json;
  }
}

TEST_F(WhatsNewTest, StoredStates) {
  struct Case {
    std::string stored;
    bool shown;
    // True when the file's bytes differ from `stored` after the start.
    bool rewritten;
    bool warning;
  };
  // Equal and newer versions are silent, an older one is shown, and none of the three is
  // rewritten. The last three are rejected: schema 2, no schema_version, and a version that does
  // not parse. With no updater file to fall back on, they end as a first installation: one
  // warning's worth of logging, no notice, and the running version written over them.
  const Case cases[] = {
      {state_of("0.1.116"), false, false, false},
      {state_of("0.2.0"), false, false, false},
      {state_of("0.1.115"), true, false, false},
      {"{\"schema_version\": 2, \"last_seen_version\": \"0.1.115\"}", false, true, true},
      {"{\"last_seen_version\": \"0.1.115\"}", false, true, true},
      {state_of("not-a-version"), false, true, true},
  };
  for (const auto& c : cases) {
    write(state_file(), c.stored);
    // A fresh capture for each case, so a warning from one cannot count for the next.
    dovek_log::Capture capture;
    auto n = whats_new(paths());
    EXPECT_EQ(n.has_value(), c.shown) << c.stored;
    EXPECT_EQ(state() != c.stored, c.rewritten) << c.stored;
    bool warned = false;
    for (const auto& e : capture.events()) warned |= e.message == "failed to read changelog state";
    EXPECT_EQ(warned, c.warning) << c.stored;
  }
}

// A state file far larger than its two fields is read whole and judged by what it holds.
TEST_F(WhatsNewTest, ALargeStateFileIsReadWhole) {
  // The padding adds 200 KiB under a key the state does not declare, which the decoder accepts.
  const std::string stored =
      R"({"schema_version": 1, "last_seen_version": "0.1.116", "pad": ")" + std::string(200 * 1024, 'x') + "\"}";
  write(state_file(), stored);
  dovek_log::Capture capture;
  EXPECT_FALSE(whats_new(paths()).has_value());
  // Unchanged bytes and no log events together show that the file was accepted: a rejected one
  // would have been warned about and overwritten.
  EXPECT_EQ(state(), stored);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(WhatsNewTest, NoSectionForTheRunningVersionKeepsTheState) {
  write(state_file(), state_of("0.1.115"));
  // The only section is for 0.1.115, while 0.1.116 is the version asked about. An update is seen
  // but has no notes, so there is no notice and the older version stays recorded.
  auto entries = parse_changelog("## [0.1.115] - 2026-11-30\n- old\n");
  EXPECT_FALSE(whats_new_for(paths(), *SemVer::parse("0.1.116"), entries).has_value());
  EXPECT_EQ(state(), state_of("0.1.115"));
}

}  // namespace
}  // namespace dovek_chat::app::changelog
