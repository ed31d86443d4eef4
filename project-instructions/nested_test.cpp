/*
 * A tracker is given paths in a temporary tree, and its reminders are compared with text built
 * here. The workspace is a subfolder, so tests can put files beside it that lie outside its scope.
 * Calls on one tracker depend on their order, since each reminder changes what the next may
 * contain.
 */
#include "project-instructions/nested.h"

#include <fstream>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_project_instructions::nested {
namespace {

namespace fs = std::filesystem;

// A separate copy of the wording, so a change to the header in the code under test has to be made
// here as well.
constexpr std::string_view kHeader =
    "<project_instruction_reminder>\n"
    "Before continuing work in the scopes reached by the preceding filesystem tool call, read and follow these "
    "instruction files using `read_file`:\n";

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Paths go in without escaping, so the files passed here must not contain "&", "<" or ">".
std::string reminder(const std::vector<fs::path>& files) {
  std::string r(kHeader);
  for (const auto& f : files) r += "- " + f.string() + "\n";
  return r + "</project_instruction_reminder>";
}

class NestedTest : public ::testing::Test {
 protected:
  NestedTest() {
    root_ = fs::canonical(tmp_.path()) / "ws";
    write(root_ / "AGENTS.md", "root rules");
  }
  // A tracker whose workspace is `root_`, with the root's own file loaded at session start.
  NestedProjectInstructions tracker(bool enabled = true) const {
    return NestedProjectInstructions(WorkspaceContext{root_, root_, false}, {root_ / "AGENTS.md"}, enabled);
  }

  dovek_testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(NestedTest, ReportsNewScopesOnceShallowestFirst) {
  EXPECT_EQ(kHeader.size(), 174u);
  write(root_ / "a" / "AGENTS.md", "a");
  write(root_ / "a" / "b" / "CLAUDE.md", "b");
  write(root_ / "a" / "b" / "file.cpp", "code");
  auto t = tracker();
  // The path is a file, so the search ends at its folder "b". The root's own AGENTS.md is missing
  // from the reminder because the tracker was told of it at the start.
  EXPECT_EQ(t.observe_paths({root_ / "a" / "b" / "file.cpp"}),
            reminder({root_ / "a" / "AGENTS.md", root_ / "a" / "b" / "CLAUDE.md"}));
  EXPECT_EQ(t.observe_paths({root_ / "a" / "b" / "file.cpp", root_ / "a" / "b"}), std::nullopt);

  t.reset();
  EXPECT_EQ(t.observe_paths({root_ / "a" / "b"}),
            reminder({root_ / "a" / "AGENTS.md", root_ / "a" / "b" / "CLAUDE.md"}));
}

TEST_F(NestedTest, ProjectRootsChooseTheDeepestScope) {
  fs::path outer = root_.parent_path() / "outer";
  fs::path inner = outer / "inner";
  write(outer / "AGENTS.md", "outer");
  write(inner / "AGENTS.md", "inner");
  write(inner / "x" / "AGENTS.md", "x");
  write(root_.parent_path() / "nowhere" / "AGENTS.md", "ignored");
  auto t = tracker();
  EXPECT_EQ(t.observe_paths({root_.parent_path() / "nowhere" / "f"}), std::nullopt);
  t.set_project_roots({outer, inner});
  // The walk starts at `inner`, the deeper of the two matching roots, so the file in `outer` is
  // not named until a path of its own scope arrives.
  EXPECT_EQ(t.observe_paths({inner / "x" / "f"}), reminder({inner / "AGENTS.md", inner / "x" / "AGENTS.md"}));
  EXPECT_EQ(t.observe_paths({outer / "f"}), reminder({outer / "AGENTS.md"}));

  // The same list keeps what was reported; another list forgets it.
  t.set_project_roots({outer, inner});
  EXPECT_EQ(t.observe_paths({outer / "f"}), std::nullopt);
  t.set_project_roots({outer});
  EXPECT_EQ(t.observe_paths({outer / "f"}), reminder({outer / "AGENTS.md"}));
}

TEST_F(NestedTest, LinkOutOfTheScopeIsRefusedWithAWarning) {
  write(root_.parent_path() / "secret.md", "outside");
  fs::create_directories(root_ / "d");
  fs::create_symlink(root_.parent_path() / "secret.md", root_ / "d" / "AGENTS.md");
  // Has to exist before the call whose warning it is to catch.
  dovek_log::Capture log;
  auto t = tracker();
  EXPECT_EQ(t.observe_paths({root_ / "d" / "f"}), std::nullopt);
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "nested project instruction discovery skipped a candidate");
  EXPECT_EQ(events[0].fields[0].second, (root_ / "d" / "AGENTS.md").string() + " resolves outside workspace root");
}

TEST_F(NestedTest, ReminderStopsAtTheSizeLimitAndOffersTheRestLater) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 300; ++i) {
    // Four digits in every name make byte order equal to number order, so the last folder is also
    // the last to be reported.
    fs::path d = root_ / (std::string(150, 'd') + std::to_string(1000 + i));
    write(d / "AGENTS.md", "x");
    dirs.push_back(d);
  }
  auto t = tracker();
  auto first = t.observe_paths(dirs);
  ASSERT_TRUE(first);
  EXPECT_LE(first->size(), INSTRUCTION_BUDGET);
  // Filling stops at the first line that does not fit, so the space left over is smaller than one
  // line.
  EXPECT_GT(first->size(), INSTRUCTION_BUDGET - 300);
  auto second = t.observe_paths(dirs);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find((dirs.back() / "AGENTS.md").string()), std::string::npos);
  EXPECT_EQ(first->find((dirs.back() / "AGENTS.md").string()), std::string::npos);
  // Two calls must be enough for 300 files. Each has 32,737 - 174 = 32,563 bytes for lines, and
  // 150 lines fit if none is longer than 217 bytes. A line takes 168 bytes plus the length of
  // `root_`, so a temporary path that makes `root_` longer than 49 bytes would break this.
  EXPECT_EQ(t.observe_paths(dirs), std::nullopt);
}

TEST_F(NestedTest, SwitchedOffNeverReports) {
  write(root_ / "a" / "AGENTS.md", "a");
  EXPECT_EQ(tracker(false).observe_paths({root_ / "a"}), std::nullopt);
}

TEST(SortDiscoveredPaths, FewerComponentsFirstThenBytewise) {
  std::vector<fs::path> paths = {"/b/a/x", "/z", "/a/b", "/a/B", "/a//b/"};
  sort_discovered_paths(paths);
  // "/a/b" and "/a//b/" have the same components and keep their input order, which takes a stable
  // sort. "B" comes before "b" because its byte value is lower.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/z", "/a/B", "/a/b", "/a//b/", "/b/a/x"}));
}

}  // namespace
}  // namespace dovek_project_instructions::nested
