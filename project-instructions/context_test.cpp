/*
 * Discovery runs here against real directory trees in a temporary folder, with the installed git
 * or a small shell script in its place, and the results are compared with exact values. Tests lay
 * out files first, then call discovery, because it reads the disk at the moment of the call. Some
 * look only at the workspace that was found, others at the rendered block, the loaded paths, the
 * sources, the warnings and the log events. The walk starts at the filesystem root, so an
 * instruction file lying above the temporary folder would show up in the expected lists.
 */
#include "project-instructions/context.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "text/text.h"

#include "log/log.h"
#include "project-instructions/nested.h"
#include "testing/temp_home.h"

namespace dovek_project_instructions {
namespace {

namespace fs = std::filesystem;

// Replaces an existing file and creates missing parents. The stream is a temporary that closes at
// the end of the statement, so the text is on disk before the next call reads it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The assertion returns from this helper alone: a failed command marks the test as failed, yet the
// caller goes on to its next line.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  sh("git -C '" + dir.string() + "' init -q");
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Canonical, because discovery reports canonical paths. With a temporary folder reached through
  // a link, the plain path would name the same place and still compare unequal.
  fs::path top() const { return fs::canonical(tmp_.path()); }
  fs::path global() const { return top() / "state" / "AGENTS.md"; }
  // Passes true for `enabled`, so the test of the switched-off case calls the static function
  // itself.
  ProjectInstructionsContext discover(const fs::path& cwd, DiscoverOptions options = {}) const {
    return ProjectInstructionsContext::discover(cwd, global(), true, options);
  }

  dovek_testing::TempDir tmp_;
};

TEST_F(DiscoveryTest, WorkspaceRootIsTheGitTopLevel) {
  git_init(top() / "repo");
  fs::create_directories(top() / "repo" / "a" / "b");
  auto ws = WorkspaceContext::discover(top() / "repo" / "a" / "." / "b", {});
  EXPECT_EQ(ws, (WorkspaceContext{top() / "repo" / "a" / "b", top() / "repo", true}));

  fs::create_directories(top() / "plain");
  EXPECT_EQ(WorkspaceContext::discover(top() / "plain", {}),
            (WorkspaceContext{top() / "plain", top() / "plain", false}));
  GitRunner missing_git;
  // A program that cannot start gives no answer, and no answer means no repository, even though
  // `repo` really is one.
  missing_git.program = "/nonexistent/git";
  EXPECT_FALSE(WorkspaceContext::discover(top() / "repo", missing_git).is_git);
  // A folder that does not exist cannot be made canonical, so the path comes back as it was given.
  EXPECT_EQ(WorkspaceContext::discover(top() / "gone", {}).cwd, top() / "gone");
  // A NUL byte cuts nothing short: the path stays as given and git is not asked.
  fs::path with_nul = top() / "repo" / std::string("\0x", 2);
  EXPECT_EQ(WorkspaceContext::discover(with_nul, {}), (WorkspaceContext{with_nul, with_nul, false}));
}

TEST_F(DiscoveryTest, WorkspaceMatchesGitForEveryKindOfFolder) {
  fs::path repo = top() / "repo";
  git_init(repo);
  // The identity is given on the command line so that the commit works on a machine without any
  // git configuration.
  std::string g = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
  write(repo / "f", "x");
  sh(g + "add -A && " + g + "commit -qm init && " + g + "worktree add -q '" + (top() / "wt").string() +
     "' 2>/dev/null");
  fs::path detached = top() / "detached";
  sh("git clone -q '" + repo.string() + "' '" + detached.string() + "' && git -C '" + detached.string() +
     "' checkout -q --detach");
  fs::create_directories(repo / "a" / "b");
  fs::create_directories(top() / "wt" / "sub");
  fs::create_directories(detached / "sub");
  fs::create_directories(top() / "plain" / "deep");
  sh("git init -q --bare '" + (top() / "bare.git").string() + "'");
  // A file called HEAD is enough for git to be asked, but git itself finds no repository here.
  write(top() / "heads" / "HEAD", "not a repository\n");

  struct Case {
    fs::path cwd;
    fs::path root;
    bool is_git;
    std::map<std::string, std::string, std::less<>> env;
  };
  // The root must be the top of a work tree. A bare repository and the inside of `.git` belong to
  // a repository but have no work tree around them, so `rev-parse --show-toplevel` fails there and
  // the folder becomes its own root with `is_git` false.
  const std::vector<Case> cases = {
      {repo, repo, true, {}},
      {repo / "a" / "b", repo, true, {}},
      {top() / "wt" / "sub", top() / "wt", true, {}},
      {detached / "sub", detached, true, {}},
      {top() / "plain" / "deep", top() / "plain" / "deep", false, {}},
      {top() / "bare.git", top() / "bare.git", false, {}},
      {repo / ".git", repo / ".git", false, {}},
      {top() / "heads", top() / "heads", false, {}},
      // The variable makes git treat the folder as the work tree of that repository.
      {top() / "plain", top() / "plain", true, {{"GIT_DIR", (repo / ".git").string()}}},
  };
  for (const auto& c : cases) {
    GitRunner git;
    git.env = c.env;
    EXPECT_EQ(WorkspaceContext::discover(c.cwd, git), (WorkspaceContext{c.cwd, c.root, c.is_git})) << c.cwd;
  }
}

// A git that never ends, here one that waits to read a FIFO in the repository's place of HEAD, is
// stopped at its time limit and the folder counts as no repository.
TEST_F(DiscoveryTest, AGitThatHangsIsStoppedAndTheFolderIsNoRepository) {
  fs::path repo = top() / "fifo";
  fs::create_directories(repo / ".git" / "objects");
  fs::create_directories(repo / ".git" / "refs");
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  ASSERT_EQ(::mkfifo((repo / ".git" / "HEAD").c_str(), 0600), 0);
  GitRunner git;
  // Replaces the default of 20 seconds, which the test would otherwise have to sit through.
  git.time_limit = std::chrono::milliseconds(200);
  const fs::path cwd = fs::canonical(repo);
  EXPECT_EQ(WorkspaceContext::discover(cwd, git), (WorkspaceContext{cwd, cwd, false}));
}

TEST_F(DiscoveryTest, GitIsAskedOnlyWhereARepositoryCouldBe) {
  // A stand-in that calls every folder the top level of a repository shows whether it ran.
  fs::path fake = top() / "bin" / "git";
  // It prints "/" whatever it is asked, so a root of "/" proves that it ran, and `is_git` false
  // proves that it did not.
  write(fake, "#!/bin/sh\necho /\n");
  fs::permissions(fake, fs::perms::owner_all);
  GitRunner git;
  git.program = fake.string();
  fs::create_directories(top() / "plain");
  EXPECT_FALSE(WorkspaceContext::discover(top() / "plain", git).is_git);

  // Two marks lead to the question: a `.git` entry, here an empty file in the parent of `cwd`, and
  // a HEAD file in `cwd` itself, as a bare repository has. Their content does not matter at this
  // point.
  write(top() / "marked" / ".git", "");
  write(top() / "bare" / "HEAD", "");
  fs::create_directories(top() / "marked" / "in");
  for (const fs::path& cwd : {top() / "marked" / "in", top() / "bare"})
    EXPECT_EQ(WorkspaceContext::discover(cwd, git), (WorkspaceContext{cwd, "/", true})) << cwd;
  GitRunner with_dir = git;
  with_dir.env = {{"GIT_WORK_TREE", "/"}};
  EXPECT_TRUE(WorkspaceContext::discover(top() / "plain", with_dir).is_git);
  GitRunner inert = git;
  // The name prefix alone must not count. These variables cannot turn a plain folder into a work
  // tree, unlike GIT_WORK_TREE above, so git is still not asked.
  inert.env = {{"GIT_CEILING_DIRECTORIES", "/"}, {"GIT_OPTIONAL_LOCKS", "1"}, {"GIT_SSL_CAINFO", "/x"}};
  EXPECT_FALSE(WorkspaceContext::discover(top() / "plain", inert).is_git);
}

TEST_F(DiscoveryTest, GitsLineEndIsOneLineFeedWithACarriageReturnBeforeIt) {
  fs::path repo = top() / "repo";
  fs::create_directories(repo / "in");
  write(repo / ".git", "");
  fs::path fake = top() / "bin" / "git";
  fs::create_directories(fake.parent_path());
  GitRunner git;
  git.program = fake.string();
  struct Case {
    std::string answer;
    WorkspaceContext expected;
  };
  // The doubled backslashes reach the script as escapes, which the shell's printf turns into
  // bytes. Exactly one line end is taken off: "\r\n" and "\n" leave the bare path, while "\n\n"
  // leaves a line feed and a lone "\r" stays whole. What is left in those two cases is not the
  // folder's name, so no repository is reported.
  const Case cases[] = {
      {"\\r\\n", {repo / "in", repo, true}},
      {"\\n", {repo / "in", repo, true}},
      {"", {repo / "in", repo, true}},
      {"\\n\\n", {repo / "in", repo / "in", false}},
      {"\\r", {repo / "in", repo / "in", false}},
  };
  for (const auto& c : cases) {
    write(fake, "#!/bin/sh\nprintf '%s" + c.answer + "' '" + repo.string() + "'\n");
    fs::permissions(fake, fs::perms::owner_all);
    EXPECT_EQ(WorkspaceContext::discover(repo / "in", git), c.expected) << c.answer;
  }
}

TEST_F(DiscoveryTest, GlobalFileThenOutermostFirstRendersTheExactBlock) {
  fs::path repo = top() / "repo";
  git_init(repo);
  write(global(), "global rules\n");
  write(top() / "AGENTS.md", "above the repository");
  write(repo / "CLAUDE.md", "repo rules\n");
  write(repo / "sub" / "AGENTS.override.md", "sub override");
  write(repo / "sub" / "AGENTS.md", "never read");

  auto ctx = discover(repo / "sub");
  std::string t = top().string();
  // Each section is a blank line, the header, a blank line, the content and one line feed. Content
  // that ends in its own line feed keeps it, which is why "global rules" is followed by one more
  // empty line than "above the repository".
  EXPECT_EQ(*ctx.block,
            "<project_instructions>\n"
            "\n## From: " +
                t +
                "/state/AGENTS.md\n\nglobal rules\n\n"
                "\n## From: " +
                t +
                "/AGENTS.md\n\nabove the repository\n"
                "\n## From: " +
                t +
                "/repo/CLAUDE.md\n\nrepo rules\n\n"
                "\n## From: " +
                t +
                "/repo/sub/AGENTS.override.md\n\nsub override\n"
                "</project_instructions>");
  EXPECT_EQ(ctx.loaded_paths, (std::vector<fs::path>{global(), top() / "AGENTS.md", repo / "CLAUDE.md",
                                                     repo / "sub" / "AGENTS.override.md"}));
  ASSERT_EQ(ctx.sources.size(), 4u);
  EXPECT_EQ(ctx.sources[3],
            (InstructionSource{repo / "sub" / "AGENTS.override.md", repo / "sub" / "AGENTS.override.md", false}));
  EXPECT_TRUE(ctx.warnings.empty());
  EXPECT_FALSE(ctx.block_truncated);
  EXPECT_TRUE(ctx.enabled);
}

TEST_F(DiscoveryTest, CandidatesPassedOverOrRefusedFallThroughToTheNextName) {
  fs::path repo = top() / "repo";
  git_init(repo);
  write(top() / "outside.md", "outside text");
  struct Case {
    std::string dir;
    std::function<void(const fs::path&)> make;
    std::string expected_content;  // empty: no file from this directory
    std::string expected_warning;  // with {dir} standing for the directory
  };
  // Blank files, directories and FIFOs are passed over silently. A link that cannot be resolved,
  // one that leads out of the repository and text that is not UTF-8 each add a warning. Either way
  // the next name in the same directory gets its turn.
  std::vector<Case> cases = {
      {"blank_override",
       [](const fs::path& d) {
         // U+3000 is the ideographic space, so blank means Unicode white space and not just the
         // ASCII kind.
         write(d / "AGENTS.override.md", " \n\t\u3000\n");
         write(d / "AGENTS.md", "agents");
       },
       "agents", ""},
      {"dangling",
       [](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(d / "nowhere", d / "AGENTS.md");
         write(d / "CLAUDE.md", "claude");
       },
       "claude", "could not resolve {dir}/AGENTS.md: No such file or directory (os error 2)"},
      {"dir_and_fifo",
       [](const fs::path& d) {
         fs::create_directories(d / "AGENTS.override.md");
         ASSERT_EQ(::mkfifo((d / "AGENTS.md").c_str(), 0600), 0);
         write(d / "CLAUDE.md", "claude");
       },
       "claude", ""},
      {"link_out",
       [&](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(top() / "outside.md", d / "AGENTS.md");
       },
       "", "{dir}/AGENTS.md resolves outside workspace root"},
      {"bad_utf8", [](const fs::path& d) { write(d / "AGENTS.md", "ok\xff then"); }, "",
       "could not read {dir}/AGENTS.md: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::path d = repo / c.dir;
    c.make(d);
    dovek_log::Capture log;
    auto ctx = discover(d);
    EXPECT_EQ(ctx.loaded_paths.size(), c.expected_content.empty() ? 0u : 1u);
    if (!c.expected_content.empty()) {
      EXPECT_NE(ctx.block->find("\n\n" + c.expected_content + "\n</project_instructions>"), std::string::npos);
    }
    std::vector<std::string> expected_warnings;
    if (!c.expected_warning.empty()) {
      std::string w = c.expected_warning;
      w.replace(w.find("{dir}"), 5, d.string());
      expected_warnings.push_back(w);
    }
    EXPECT_EQ(ctx.warnings, expected_warnings);
    auto events = log.events();
    // Each warning is logged exactly once, with the same text as in the result.
    ASSERT_EQ(events.size(), expected_warnings.size());
    if (!events.empty()) {
      EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
      EXPECT_EQ(events[0].message, "project instruction discovery skipped a candidate");
      EXPECT_EQ(events[0].fields,
                (std::vector<std::pair<std::string, std::string>>{{"warning", expected_warnings[0]}}));
    }
  }
}

TEST_F(DiscoveryTest, LinkAboveTheRepositoryIsFollowed) {
  fs::path repo = top() / "repo";
  git_init(repo);
  write(top() / "elsewhere" / "rules.md", "followed");
  fs::create_symlink(top() / "elsewhere" / "rules.md", top() / "AGENTS.md");
  auto ctx = discover(repo);
  // The loaded path is the target of the link, while the source's `path` keeps the place where the
  // link was found.
  EXPECT_EQ(ctx.loaded_paths, (std::vector<fs::path>{top() / "elsewhere" / "rules.md"}));
  ASSERT_EQ(ctx.sources.size(), 1u);
  EXPECT_EQ(ctx.sources[0].path, top() / "AGENTS.md");
}

TEST_F(DiscoveryTest, SameFileReachedTwiceLoadsOnce) {
  write(global(), "shared");
  git_init(top() / "proj" / "repo");
  // Files are told apart by canonical path, so this link counts as the global file already loaded
  // and is dropped without a warning.
  fs::create_symlink(global(), top() / "proj" / "AGENTS.md");
  auto ctx = discover(top() / "proj" / "repo");
  EXPECT_EQ(ctx.loaded_paths, (std::vector<fs::path>{global()}));
  EXPECT_TRUE(ctx.warnings.empty());
}

TEST_F(DiscoveryTest, GlobalFileOverTheBudgetIsCutAtACharacterAndEndsTheWalk) {
  // 32,767 ASCII bytes then a two-byte character across the budget's end.
  write(global(), std::string(32767, 'g') + "\xC3\xA9" + std::string(8000, 'x'));
  write(top() / "proj" / "AGENTS.md", "never reached");
  auto ctx = discover(top() / "proj");
  ASSERT_EQ(ctx.loaded_paths, (std::vector<fs::path>{global()}));
  EXPECT_TRUE(ctx.block_truncated);
  // The budget covers the whole block, tags and header included, so the text is cut further here
  // than the read alone would cut it.
  EXPECT_LE(ctx.block->size(), INSTRUCTION_BUDGET);
  EXPECT_TRUE(ctx.block->ends_with("g\n\n[project instructions truncated]\n</project_instructions>"));
  ASSERT_EQ(ctx.sources.size(), 1u);
  EXPECT_TRUE(ctx.sources[0].truncated);

  std::vector<std::string> warnings;
  auto file = read_candidate(global(), std::nullopt, INSTRUCTION_BUDGET, warnings);
  ASSERT_TRUE(file);
  // The limit of 32,768 falls between the two bytes of the last character that could fit, so the
  // cut moves back to 32,767 and leaves no half character.
  EXPECT_EQ(file->content.size(), 32767u);
  EXPECT_TRUE(file->truncated);
}

TEST_F(DiscoveryTest, RemainingBudgetCutsTheNextFileAndStopsTheWalk) {
  write(top() / "a" / "AGENTS.md", std::string(30000, 'a'));
  write(top() / "a" / "b" / "AGENTS.md", std::string(5000, 'b'));
  write(top() / "a" / "b" / "c" / "AGENTS.md", "never reached");
  auto ctx = discover(top() / "a" / "b" / "c");
  ASSERT_EQ(ctx.loaded_paths.size(), 2u);
  EXPECT_TRUE(ctx.block_truncated);
  // The first file leaves 32,768 - 30,000 = 2,768 bytes for the second. With the headers the block
  // is still too long, so its text is cut at 32,710 to make room for the 58 bytes of the
  // truncation note and closing tag, which gives exactly 32,768.
  EXPECT_EQ(ctx.block->size(), 32710u + 58u);
  ASSERT_EQ(ctx.sources.size(), 2u);
  EXPECT_FALSE(ctx.sources[0].truncated);
  EXPECT_TRUE(ctx.sources[1].truncated);
}

TEST_F(DiscoveryTest, HeadersPushingTheBlockOverTheBudgetCutItAndDropLaterSources) {
  // The contents add up to 32,704 bytes, so both files are read in full. The opening tag and the
  // first header then push the end of the "g" run past the cut, and the second file never appears
  // in the block. It stays in `loaded_paths` but is left out of `sources`.
  write(global(), std::string(32700, 'g'));
  write(top() / "p" / "AGENTS.md", "late");
  auto ctx = discover(top() / "p");
  EXPECT_EQ(ctx.loaded_paths.size(), 2u);
  EXPECT_TRUE(ctx.block_truncated);
  EXPECT_LE(ctx.block->size(), INSTRUCTION_BUDGET);
  EXPECT_TRUE(ctx.block->ends_with("gg\n\n[project instructions truncated]\n</project_instructions>"));
  ASSERT_EQ(ctx.sources.size(), 1u);
  EXPECT_TRUE(ctx.sources[0].truncated);
}

TEST_F(DiscoveryTest, MarkupInPathsIsEscapedButContentIsNot) {
  write(top() / "a<b&c>" / "AGENTS.md", "<keep & this>");
  auto ctx = discover(top() / "a<b&c>");
  EXPECT_NE(ctx.block->find("/a&lt;b&amp;c&gt;/AGENTS.md\n\n<keep & this>\n"), std::string::npos);
  // Quotes stay as they are, since the text is placed between tags and not in attributes.
  EXPECT_EQ(dovek_text::escape_xml_text("\"q\" 'a' <&>"), "\"q\" 'a' &lt;&amp;&gt;");
}

TEST_F(DiscoveryTest, SwitchedOffReadsNothingAndTracksNothing) {
  write(global(), "global");
  write(top() / "p" / "AGENTS.md", "p");
  write(top() / "p" / "q" / "AGENTS.md", "q");
  dovek_log::Capture log;
  auto ctx = ProjectInstructionsContext::discover(top() / "p", global(), false, {});
  EXPECT_FALSE(ctx.enabled);
  EXPECT_FALSE(ctx.block);
  EXPECT_TRUE(ctx.loaded_paths.empty() && ctx.warnings.empty() && ctx.sources.empty());
  EXPECT_TRUE(log.events().empty());
  auto tracker = ctx.nested_tracker();
  // The file in "q" would be new to a tracker that is switched on; the one made from this context
  // takes over `enabled` false.
  EXPECT_FALSE(tracker.observe_paths({top() / "p" / "q" / "file.txt"}));
}

TEST_F(DiscoveryTest, EveryFolderFromTheRootDownIsReadPastTheRepository) {
  write(top() / "AGENTS.md", "outer");
  write(top() / "home" / "AGENTS.md", "home");
  git_init(top() / "home" / "proj");
  write(top() / "home" / "proj" / "AGENTS.md", "proj");
  fs::create_directories(top() / "home" / "proj" / "sub");
  write(top() / "elsewhere" / "AGENTS.md", "elsewhere");
  // The top of the repository bounds where links may lead, not where the walk begins, so folders
  // above it are read as well.
  EXPECT_EQ(discover(top() / "home" / "proj" / "sub").loaded_paths,
            (std::vector<fs::path>{top() / "AGENTS.md", top() / "home" / "AGENTS.md",
                                   top() / "home" / "proj" / "AGENTS.md"}));
  EXPECT_EQ(discover(top() / "elsewhere").loaded_paths,
            (std::vector<fs::path>{top() / "AGENTS.md", top() / "elsewhere" / "AGENTS.md"}));
}

TEST_F(DiscoveryTest, LinkedWorkTreeInsideItsCheckoutLoadsOnlyItsOwnCopy) {
  fs::path main = top() / "main";
  git_init(main);
  write(main / "AGENTS.md", "main copy");
  write(main / ".gitignore", "wt/\n");
  std::string g = "git -C '" + main.string() + "' -c user.name=t -c user.email=t@t ";
  // AGENTS.md is in the commit, so the linked work tree gets its own copy. Reading every folder on
  // the way down would meet both, and the one in the main checkout has to give way to the one in
  // the work tree.
  sh(g + "add -A && " + g + "commit -qm init && " + g + "worktree add -q '" + (main / "wt").string() + "' 2>/dev/null");
  write(main / "wt" / "AGENTS.md", "work tree copy");
  auto ctx = discover(main / "wt");
  EXPECT_EQ(ctx.loaded_paths, (std::vector<fs::path>{main / "wt" / "AGENTS.md"}));

  // The main checkout's "CLAUDE.md" is another file: it stays.
  fs::remove(main / "AGENTS.md");
  // It is written after the commit, so the work tree has no file of this name to take its place.
  write(main / "CLAUDE.md", "main claude");
  ctx = discover(main / "wt");
  EXPECT_EQ(ctx.loaded_paths, (std::vector<fs::path>{main / "CLAUDE.md", main / "wt" / "AGENTS.md"}));
}

}  // namespace
}  // namespace dovek_project_instructions
