#include "dovek-tools/workspace/grep/search.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "async/runtime.h"
#include "async/task.h"
#include "fs/file.h"
#include "process/child.h"
#include "testing/temp_home.h"

namespace dovek_tools::grep {
namespace {

namespace fs = std::filesystem;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::progress::ToolChunkTx;

class GrepSearch : public ::testing::Test {
 protected:
  void write(const std::string& name, std::string_view bytes) {
    fs::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  GrepRun ctx() {
    return GrepRun{*path_policy::PathPolicy::create(dir.path(), dir.path()), nullptr,
                   dovek_process::find_program("rg", "/usr/bin:/bin"), cancel, std::nullopt};
  }
  std::string grep(GrepArgs a, std::optional<GrepRun> c = std::nullopt) {
    dovek_async::Runtime rt(2);
    auto r = dovek_async::spawn(rt.executor(), run(c ? std::move(*c) : ctx(), std::move(a))).wait();
    return r ? *r : "ERR " + r.error().message();
  }
  std::string root() { return fs::canonical(dir.path()).string(); }
  dovek_testing::TempDir dir;
  CancelToken cancel;
};

TEST(GrepArgv, FollowsTheArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(build_argv(GrepArgs{"p"}), (V{"--no-heading", "--color=never", "--files-with-matches", "-i"}));
  GrepArgs c{"p"};
  c.mode = GrepMode::Content;
  c.case_sensitive = true;
  c.glob = "*.rs";
  EXPECT_EQ(build_argv(c), (V{"--no-heading", "--color=never", "-n", "-A2", "-B2", "--glob", "*.rs"}));
  c.context = 0;
  c.word = c.multiline = true;
  c.glob = "";
  EXPECT_EQ(build_argv(c), (V{"--no-heading", "--color=never", "-n", "-w", "-U"}));
  GrepArgs n{"p"};
  n.mode = GrepMode::Count;
  n.context = 5;
  EXPECT_EQ(build_argv(n), (V{"--no-heading", "--color=never", "--count", "-i"}));
}

TEST_F(GrepSearch, HonoursGitignoreAndFindsMatches) {
  write(".gitignore", "ignored/\n");
  write("src/a.txt", "Needle here\n");
  write("ignored/b.txt", "needle\n");
  write("-dash.txt", "-x\n");
  fs::create_directory(dir.path() / ".git");
  EXPECT_EQ(grep(GrepArgs{"needle"}), root() + "/src/a.txt\n");
  GrepArgs content{"needle", "src"};
  content.mode = GrepMode::Content;
  EXPECT_EQ(grep(content), root() + "/src/a.txt:1:Needle here\n");
  EXPECT_EQ(grep(GrepArgs{"nothing-like-this"}), "[no matches]\n");
  EXPECT_EQ(grep(GrepArgs{"-x"}), root() + "/-dash.txt\n");
}

TEST_F(GrepSearch, Limits) {
  std::string four;
  for (int i = 0; i < 4; ++i) four += "m" + std::to_string(i) + "\n";
  write("f.txt", four);
  GrepArgs a{"m", "f.txt"};
  a.mode = GrepMode::Content;
  a.context = 0;
  a.limit = 4;
  EXPECT_EQ(grep(a), "1:m0\n2:m1\n3:m2\n4:m3\n");
  a.limit = 3;
  EXPECT_EQ(grep(a),
            "1:m0\n2:m1\n3:m2\n[search incomplete: output line limit reached]\nNarrow path, glob or pattern; use "
            "read_file in bytes mode for a known file. Omitted output was not saved.\n");
  write("long.txt", std::string(20000, 'z') + "\n");
  GrepArgs l{"z", "long.txt"};
  l.mode = GrepMode::Content;
  std::string out = grep(l);
  EXPECT_EQ(out.substr(0, 16384), "1:" + std::string(16382, 'z'));
  EXPECT_EQ(out.substr(16384),
            "\n[search incomplete: output byte limit reached; last line may be partial]\nNarrow "
            "path, glob or pattern; use read_file in bytes mode for a known file. Omitted output "
            "was not saved.\n");
  EXPECT_EQ(grep(GrepArgs{.pattern = "x",
                          .path = ".",
                          .glob = std::nullopt,
                          .mode = GrepMode::Paths,
                          .case_sensitive = false,
                          .word = false,
                          .multiline = false,
                          .context = 21}),
            "ERR invalid grep arguments: context must be at most 20 lines per side");
  GrepArgs zero{"x"};
  zero.limit = 0;
  EXPECT_EQ(grep(zero), "ERR invalid grep arguments: limit must be at least 1");
  EXPECT_EQ(grep(GrepArgs{std::string(8193, 'p')}),
            "ERR invalid grep arguments: pattern exceeds 8 KiB or path/glob exceeds 4 KiB; shorten the input");
}

// Output that is not UTF-8 ends the reading: the valid part stays, and the call fails saying why.
TEST_F(GrepSearch, OutputThatIsNotUtf8EndsTheSearch) {
  write("f.txt", "needle ok\nneedle \xFF bad\nneedle after\n");
  GrepArgs a{"needle", "f.txt"};
  a.mode = GrepMode::Content;
  a.context = 0;
  EXPECT_EQ(grep(a), "ERR rg failed: 1:needle ok\n2:needle \n[search incomplete: read: output is not valid UTF-8]\n\n");
}

// A character cut by the byte budget is dropped without a note of its own.
TEST_F(GrepSearch, ACharacterCutByTheBudgetIsDropped) {
  write("f.txt", std::string(16381, 'z') + "\xC3\xA9z\n");
  GrepArgs a{"z", "f.txt"};
  a.mode = GrepMode::Content;
  a.context = 0;
  EXPECT_EQ(grep(a), "1:" + std::string(16381, 'z') +
                         "\n[search incomplete: output byte limit reached; last line may be partial]\nNarrow path, "
                         "glob or pattern; use read_file in bytes mode for a known file. Omitted output was not "
                         "saved.\n");
}

// Warnings on standard error fail the call beside matches; the failure text keeps them.
TEST_F(GrepSearch, DiagnosticsBesideMatchesFailTheCall) {
  write("a.txt", "needle\n");
  write(".ignore", "a[\n");
  const std::string out = grep(GrepArgs{"needle"});
  const std::string head = "ERR rg failed: " + root() + "/a.txt\n[search incomplete: rg reported diagnostics]\n";
  EXPECT_TRUE(out.starts_with(head)) << out;
  EXPECT_NE(out.find(".ignore"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

TEST_F(GrepSearch, FailuresAndMissingRg) {
  EXPECT_TRUE(grep(GrepArgs{"("}).starts_with("ERR rg failed: [search incomplete: rg exited with code 2]\n"));
  auto c = ctx();
  c.rg_path.reset();
  EXPECT_EQ(grep(GrepArgs{"x"}, c),
            "ERR ripgrep (rg) not found in PATH. Install via 'brew install ripgrep' or 'apt install ripgrep'.");
  EXPECT_EQ(grep(GrepArgs{"x", "~nobody/x"}),
            "ERR path '~nobody/x' uses unsupported '~user' syntax; use '~/' or an absolute path");
}

// When rg's end cannot be waited for (here the system reaps it first), the failure names the
// system's error after "wait: ".
TEST_F(GrepSearch, AFailedWaitNamesTheSystemError) {
  write("a.txt", "needle\n");
  ::signal(SIGCHLD, SIG_IGN);
  const std::string out = grep(GrepArgs{"needle"});
  ::signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(out,
            "ERR rg failed: " + root() + "/a.txt\n[search incomplete: wait: No child processes (os error 10)]\n\n");
}

// A root that is neither a folder nor a regular file is refused before rg starts: rg waits on a
// FIFO for a writer and reads a device without end.
TEST_F(GrepSearch, ARootThatIsNeitherFileNorFolderIsRefused) {
  if (!ctx().rg_path) GTEST_SKIP() << "rg is not installed";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink("fifo", dir.path() / "to-fifo");
  fs::create_symlink("loop", dir.path() / "loop");
  write("a.txt", "needle\n");
  struct Case {
    std::string path, answer;
  };
  for (const Case& c : std::vector<Case>{
           {"fifo", "ERR path 'fifo': not a regular file"},
           {"zero", "ERR path 'zero': not a regular file"},
           {"to-fifo", "ERR path 'to-fifo': not a regular file"},
           {"/dev/null", "ERR path '/dev/null': not a regular file"},
           {"a.txt", root() + "/a.txt\n"},
       })
    EXPECT_EQ(grep(GrepArgs{"needle", c.path}), c.answer) << c.path;
  EXPECT_TRUE(grep(GrepArgs{"needle", "loop"}).starts_with("ERR ")) << "a link loop fails without hanging";
}

// An ignore file that rg would read and that is a FIFO or a device fails the call before rg
// starts, naming that file: rg would wait on the FIFO or read the device without end. One in a
// folder the search does not walk into (a hidden one) is not looked at.
TEST_F(GrepSearch, AnIgnoreFileThatIsNotARegularFileIsRefused) {
  if (!ctx().rg_path) GTEST_SKIP() << "rg is not installed";
  auto fifo = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  auto zero = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::create_symlink("/dev/zero", p);
  };
  struct Case {
    std::string name;
    std::string bad;  // below the case's folder; the search root is its "ws"
    bool as_fifo;
  };
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  for (const Case& c : std::vector<Case>{
           {"root gitignore", "ws/.gitignore", false},
           {"root ignore", "ws/.ignore", true},
           {"nested rgignore", "ws/src/deep/.rgignore", false},
           {"nested gitignore", "ws/src/.gitignore", true},
           {"git exclude", "ws/.git/info/exclude", false},
           {"parent ignore", ".ignore", true},
       }) {
    const fs::path base = dir.path() / c.name;
    write(c.name + "/ws/src/a.txt", "needle\n");
    c.as_fifo ? fifo(base / c.bad) : zero(base / c.bad);
    auto run = ctx();
    run.env = dovek_env::Environment({{"HOME", home.string()}}, home);
    EXPECT_EQ(grep(GrepArgs{"needle", c.name + "/ws"}, run),
              "ERR path '" + root() + "/" + c.name + "/" + c.bad + "': not a regular file")
        << c.name;
  }
  write("hidden/ws/a.txt", "needle\n");
  zero(dir.path() / "hidden/ws/.cache/.gitignore");
  auto run = ctx();
  run.env = dovek_env::Environment({{"HOME", home.string()}}, home);
  EXPECT_EQ(grep(GrepArgs{"needle", "hidden/ws"}, run), root() + "/hidden/ws/a.txt\n");
  // The git configuration that names the global excludes is read by rg as well.
  zero(home / ".gitconfig");
  EXPECT_EQ(grep(GrepArgs{"needle", "hidden/ws"}, run),
            "ERR path '" + fs::canonical(home).string() + "/.gitconfig': not a regular file");
}

// rg reads a folder's .gitignore only inside a git repository, and above the search root only
// up to the top of the root's own repository, and a .rgignore above its .ignore: a folder that those leave to rg is
// looked into for ignore files too, and one that rg skips is not. Linux's /proc/kmsg, a regular file to stat that waits
// once it has given what it holds, is refused as an ignore file and as the root.
TEST_F(GrepSearch, IgnoreFilesAreLookedForWhereRgReadsThem) {
  if (!ctx().rg_path) GTEST_SKIP() << "rg is not installed";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // below the case's "ws"
    bool refused;                                            // whether rg reads build/.ignore, a FIFO
  };
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  for (const Case& c : std::vector<Case>{
           {"outside a repository", {{".gitignore", "build/\n"}}, true},
           {"in a repository", {{".gitignore", "build/\n"}, {".git/HEAD", ""}}, false},
           {"below a repository's folder", {{"../.gitignore", "build/\n"}, {"../.git/HEAD", ""}}, false},
           {"a repository in another", {{"../.gitignore", "build/\n"}, {"../.git/HEAD", ""}, {".git/HEAD", ""}}, true},
           {"ignored by .ignore", {{".ignore", "build/\n"}}, false},
           {"kept by .rgignore", {{".ignore", "build/\n"}, {".rgignore", "!build/\n"}}, true},
       }) {
    const fs::path ws = dir.path() / c.name / "ws";
    write(c.name + "/ws/a.txt", "needle\n");
    for (const auto& [name, text] : c.files) write(c.name + "/ws/" + name, text);
    fs::create_directories(ws / "build");
    ASSERT_EQ(::mkfifo((ws / "build/.ignore").c_str(), 0600), 0);
    auto run = ctx();
    run.env = dovek_env::Environment({{"HOME", home.string()}}, home);
    EXPECT_EQ(grep(GrepArgs{"needle", c.name + "/ws"}, run),
              c.refused ? "ERR path '" + root() + "/" + c.name + "/ws/build/.ignore': not a regular file"
                        : root() + "/" + c.name + "/ws/a.txt\n")
        << c.name;
  }
  if (::access("/proc/kmsg", R_OK) != 0 || !dovek_fs::file::open_read("/proc/kmsg"))
    GTEST_SKIP() << "/proc/kmsg cannot be read here";
  write("kmsg/ws/a.txt", "needle\n");
  fs::create_symlink("/proc/kmsg", dir.path() / "kmsg/ws/.ignore");
  auto run = ctx();
  run.env = dovek_env::Environment({{"HOME", home.string()}}, home);
  EXPECT_EQ(grep(GrepArgs{"needle", "kmsg/ws"}, run), "ERR path '" + root() + "/kmsg/ws/.ignore': not a regular file");
  EXPECT_EQ(grep(GrepArgs{"needle", "/proc/kmsg"}, run), "ERR path '/proc/kmsg': not a regular file");
}

TEST_F(GrepSearch, CancelledBeforeOutput) {
  cancel.cancel();
  write("a.txt", "x\n");
  EXPECT_EQ(grep(GrepArgs{"x"}), "ERR [search incomplete: cancelled by user]\n(cancelled by user)\n");
}

TEST_F(GrepSearch, FenceKeepsCredentialsOutOfTheStateRoot) {
  write(".velmora/auth.json", "token secret\n");
  write(".velmora/notes.txt", "secret\n");
  auto c = ctx();
  c.fence = std::make_shared<const path_policy::CredentialFence>(
      path_policy::CredentialFence::for_state_root(dir.path() / ".velmora"));
  EXPECT_EQ(grep(GrepArgs{"secret", "~/.velmora"}, c), root() + "/.velmora/notes.txt\n");
}

TEST_F(GrepSearch, ProgressSeesEachLineOnce) {
  write("f.txt", "a1\na2\n");
  auto [tx, rx] = ToolChunkTx::channel();
  auto c = ctx();
  c.progress = tx;
  GrepArgs a{"a", "f.txt"};
  a.mode = GrepMode::Content;
  a.context = 0;
  EXPECT_EQ(grep(a, c), "1:a1\n2:a2\n");
  EXPECT_EQ(rx.try_recv(), "1:a1");
  EXPECT_EQ(rx.try_recv(), "2:a2");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace dovek_tools::grep
