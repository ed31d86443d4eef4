// read_skill through the registry's call frame: the built-in skills, and skills in temporary
// project and user folders.
#include <gtest/gtest.h>

#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/service/read_skill/tool.h"
#include "skills/builtin.h"
#include "testing/temp_home.h"

namespace dovek_tools::read_skill {
namespace {

namespace fs = std::filesystem;
using dispatch_testing::json;

class ReadSkill : public ::testing::Test {
 protected:
  ReadSkill() {
    skills.dir = dir.path() / "skills";
    skills.roots = {dir.path() / "repo" / ".agents" / "skills"};
    skills.enabled = true;
    write(skills.roots[0] / "deploy" / "SKILL.md", "---\ndescription: Ship it\n---\nRun the deploy script.");
    write(skills.dir / "notes" / "SKILL.md", "---\ndescription: Notes\n---\nKeep notes short.");
    write(skills.dir / "deploy" / "SKILL.md", "---\ndescription: Shadowed\n---\nThe user's deploy.");
    write(skills.dir / "loop" / "SKILL.md", "---\ndescription: Not the built-in\n---\nA user loop.");
    write(skills.dir / "broken" / "SKILL.md", "no front matter");
    write(skills.dir / "off" / "SKILL.md", "---\ndescription: Off\n---\nDisabled.");
    skills.disabled = {"off"};
  }
  static void write(const fs::path& p, std::string_view text) { dovek_testing::write_file(p, text); }

  dovek_execution_contracts::outcome::ToolOutcome call(const std::string& args, registry::BlockingPost blocking = {}) {
    registry::ToolContext ctx;
    ctx.skills = skills;
    ctx.blocking = std::move(blocking);
    auto r = dispatch_testing::registry(std::move(ctx));
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    return dispatch_testing::dispatch(r, "c1", "read_skill", json(args), tx);
  }

  dovek_testing::TempDir dir;
  registry::SkillCatalog skills;
};

TEST_F(ReadSkill, LoadsBuiltInProjectAndUserSkills) {
  const std::string deploy_path = (skills.roots[0] / "deploy" / "SKILL.md").string();
  struct Row {
    std::string args, text;
    bool error;
  } rows[] = {
      {R"({"name":"loop"})", *dovek_skills::load_builtin_body("loop"), false},
      {R"({"name":"deploy"})",
       "<skill>\n<name>deploy</name>\n<path>" + deploy_path + "</path>\nRun the deploy script.\n</skill>", false},
      {R"({"name":"notes","extra":true})", "Keep notes short.", false},
      {R"({"name":"missing"})", R"(ToolCallError: no such skill "missing")", true},
      {R"({"name":"off"})", R"(ToolCallError: no such skill "off")", true},
      {R"({"name":"a/b"})",
       R"(ToolCallError: invalid skill name "a/b": skill name contains disallowed character '/'; allowed: [A-Za-z0-9_-])",
       true},
      {R"({"name":""})", R"(ToolCallError: invalid skill name "": skill name must not be empty)", true},
      {R"({"name":"broken"})",
       R"(ToolCallError: skill "broken": malformed SKILL.md (missing opening '---' frontmatter delimiter))", true},
      {R"({})", "JsonError: missing field `name` at line 1 column 2", true},
  };
  for (const auto& row : rows) {
    auto out = call(row.args);
    EXPECT_EQ(out.text(), row.text) << row.args;
    EXPECT_EQ(out.is_error, row.error) << row.args;
  }
  // Without user skills the same name reads nothing from disk at all.
  skills.dir = dir.path() / "nowhere";
  skills.roots.clear();
  EXPECT_EQ(call(R"({"name":"megaplan"})").text(), *dovek_skills::load_builtin_body("megaplan"));
}

TEST_F(ReadSkill, LoadsOnThePoolAndReportsAJobThePoolDropped) {
  auto pool = [](std::function<void()> f) { f(); };
  EXPECT_EQ(call(R"({"name":"notes"})", pool).text(), "Keep notes short.");
  auto dropping = [](std::function<void()>) {};
  auto out = call(R"({"name":"notes"})", dropping);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "ToolCallError: read_skill was cancelled before the skill was loaded");
  // A built-in skill never reaches the pool.
  EXPECT_FALSE(call(R"({"name":"visualize"})", dropping).is_error);
}

TEST(ReadSkillPaths, LiesUnderComparesWholeComponents) {
  struct Case {
    fs::path path, root;
    bool under;
  } cases[] = {
      {"/r/.agents/skills/x/SKILL.md", "/r/.agents/skills", true},
      {"/r/.agents/skills/x/SKILL.md", "/r/.agents/skills/", true},
      {"/r/.agents/skills2/x/SKILL.md", "/r/.agents/skills", false},
      {"/r/.agents", "/r/.agents/skills", false},
      {"/other/skills/x/SKILL.md", "/r/skills", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_under(c.path, c.root), c.under) << c.path << " " << c.root;
}

}  // namespace
}  // namespace dovek_tools::read_skill
