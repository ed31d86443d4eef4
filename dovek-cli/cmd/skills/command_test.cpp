// `velmora skills` through the real program in a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dovek-cli/cmd/skills/command.h"
#include "skills/builtin.h"
#include "testing/temp_home.h"

namespace velmora::cmd::skills {
namespace {

namespace fs = std::filesystem;

// Runs the built program in a project folder of a temporary home and checks what it lists and
// shows. The fixture makes the home and the project, the tests write skill files into either, and
// the helper returns exit status and both streams. Trust stored by one run lasts in the home, so
// the order of runs within a test matters.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran run_in(const dovek_testing::TempHome& home, const std::string& args, const fs::path& cwd) {
  dovek_testing::TempDir io;
  // Single quotes carry even control bytes in `cwd` through the shell unchanged, which the last
  // test relies on; a quote in a path would end them early.
  const std::string cmd = "cd '" + cwd.string() + "' && env -i HOME='" + home.home().string() +
                          "' PATH=/usr/bin:/bin '" + VELMORA_BINARY + "' " + args + " >'" +
                          (io.path() / "out").string() + "' 2>'" + (io.path() / "err").string() + "' </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WEXITSTATUS(raw), dovek_testing::read_file(io.path() / "out"), dovek_testing::read_file(io.path() / "err")};
}

// The body starts right after the closing `---` line, and no newline is added to it, so `show` can
// be compared byte for byte.
std::string skill_md(std::string_view description, std::string_view body) {
  return "---\ndescription: " + std::string(description) + "\n---\n" + std::string(body);
}

class SkillsCommandTest : public ::testing::Test {
 protected:
  // The home is resolved first because expected outputs contain the project's path, and a symlink
  // in the temporary folder would make the texts differ.
  SkillsCommandTest() : project_(fs::canonical(home_.home()) / "proj") { fs::create_directories(project_ / ".git"); }
  fs::path user_skill(std::string_view name, const std::string& text) {
    // The file holds no name, so the skill is known by its folder's.
    fs::path p = home_.state_root() / "skills" / std::string(name) / "SKILL.md";
    dovek_testing::write_file(p, text);
    return p;
  }
  Ran run(const std::string& args) { return run_in(home_, args, project_); }

  // Must stay declared before `project_`, whose initializer uses it.
  dovek_testing::TempHome home_;
  fs::path project_;
};

TEST_F(SkillsCommandTest, ListsTheCatalogOrSaysHowToAddASkill) {
  Ran empty = run("skills list");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, cmd::skills::kNoSkills);

  // Written before `deploy` but expected after it: the list goes by name, not by creation.
  const fs::path review = user_skill("review", skill_md("Reviews a change", "Read the diff.\n"));
  const fs::path deploy = user_skill("deploy", skill_md("Ships it", "Run the script."));
  Ran r = run("skills list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "deploy\tShips it\n  " + deploy.string() + "\n" + "review\tReviews a change\n  " + review.string() + "\n");
}

TEST_F(SkillsCommandTest, ShowPrintsTheBodyAsStored) {
  user_skill("deploy", skill_md("Ships it", "Run the script."));
  // A user skill of a built-in's name never replaces it.
  user_skill("loop", skill_md("Mine", "my loop\n"));
  // `err` is matched as a beginning only, so for `../x` just the failure and its prefix are fixed,
  // not the wording.
  struct Case {
    const char* args;
    int status;
    std::string out, err;
  } cases[] = {
      {"skills show deploy", 0, "Run the script.", ""},
      {"skills show loop", 0, *dovek_skills::load_builtin_body("loop"), ""},
      {"skills show nope", 1, "", "error: no such skill \"nope\"\n"},
      {"skills show ../x", 1, "", "error: "},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args << ": " << r.err;
  }
}

TEST_F(SkillsCommandTest, ProjectSkillsNeedATrustedWorkspace) {
  const fs::path own = project_ / ".agents" / "skills" / "lint" / "SKILL.md";
  dovek_testing::write_file(own, skill_md("Lints the tree", "Run the linter.\n"));

  Ran untrusted = run("skills list");
  EXPECT_EQ(untrusted.out, cmd::skills::kNoSkills);
  // Without trust the skill fails with the same message as a name that does not exist.
  EXPECT_EQ(run("skills show lint").err, "error: no such skill \"lint\"\n");

  // The flag is given again on each run that needs it; `trust add` below is stored, after which
  // the plain command lists the same.
  Ran trusted = run("--trust-workspace skills list");
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "lint\tLints the tree\n  " + own.string() + "\n");
  EXPECT_EQ(run("--trust-workspace skills show lint").out, "Run the linter.\n");

  ASSERT_EQ(run_in(home_, "trust add", project_).status, 0);
  EXPECT_EQ(run("skills list").out, trusted.out);
}

// A repository's skill reaches the terminal inert: its description without the sequences that
// colour text or set the window title, and its location with its controls shown as escapes.
TEST_F(SkillsCommandTest, ListsAProjectSkillWithoutItsTerminalControls) {
  // The folder's own name holds an escape sequence, so the printed location has to be escaped as
  // well as the description stripped.
  const fs::path project = fs::canonical(home_.home()) / "p\x1b]0;t\x07q";
  fs::create_directories(project / ".git");
  // The literal is split before `2J` because a hex escape takes in all hex digits that follow it,
  // and the 2 would join `\x9b`.
  dovek_testing::write_file(project / ".agents" / "skills" / "lint" / "SKILL.md",
                            skill_md("raw \x1b[31mRED\x1b[0m \x1b]0;title\x07 ok\xc2\x9b"
                                     "2J",
                                     "Run the linter.\n"));
  Ran r = run_in(home_, "--trust-workspace skills list", project);
  EXPECT_EQ(r.status, 0) << r.err;
  // Two spaces stay between `RED` and `ok`: the title sequence between them is removed, the blanks
  // on both sides are not.
  EXPECT_EQ(r.out, "lint\traw RED  ok\n  " + fs::canonical(home_.home()).string() +
                       "/p\\x1b]0;t\\x07q/.agents/skills/lint/SKILL.md\n");
}

}  // namespace
}  // namespace velmora::cmd::skills
