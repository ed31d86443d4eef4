/*
 * Checks the slash search on plain strings and the resolving of mentions against skill files in a
 * temporary directory. The fixture fills its catalog by hand instead of scanning, so a test can
 * list a skill that a scan might refuse or whose file is gone.
 */
#include "skills/mentions.h"

#include <fstream>

#include <gtest/gtest.h>

#include "skills/builtin.h"
#include "skills/catalog.h"
#include "testing/temp_home.h"

namespace dovek_skills {
namespace {

namespace fs = std::filesystem;
using dovek_session_store::skills::SkillContext;
using dovek_session_store::skills::SkillMention;

TEST(SlashMentions, FoundAtTheStartOrAfterWhiteSpaceOnly) {
  NameSet names{"fix", "a/b"};
  struct Case {
    std::string text;
    std::vector<SkillMention> expected;
  };
  // Offsets count bytes from the slash to just past the name: the two-byte U+00A0 puts the slash
  // at 2 and the end at 6. A slash inside a word or after a bracket starts nothing, and a comma
  // joined to the name prevents the match.
  const Case cases[] = {
      {"/fix the bug", {{"fix", 0, 4}}},
      {"please /fix and /fix", {{"fix", 7, 11}, {"fix", 16, 20}}},
      {"path/fix or x/fix", {}},
      {"/fix, then", {}},
      {"(/fix)", {}},
      {"\u00a0/fix", {{"fix", 2, 6}}},
      {"tab\t/fix\n/a/b", {{"fix", 4, 8}, {"a/b", 9, 13}}},
      {"/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_slash_mentions(c.text, names), c.expected) << c.text;
  EXPECT_TRUE(explicit_mentions::has_explicit_candidate("x /"));
  EXPECT_FALSE(explicit_mentions::has_explicit_candidate("a/b c/d"));
}

TEST(RenderContext, EscapesNameAndPathButNotTheBody) {
  EXPECT_EQ(explicit_mentions::render_context({"n&<", "/p/<a>&b", "body <&> \"q\""}),
            "<skill>\n<name>n&amp;&lt;</name>\n<path>/p/&lt;a&gt;&amp;b</path>\nbody <&> \"q\"\n</skill>");
}

class ResolveExplicitTest : public ::testing::Test {
 protected:
  ResolveExplicitTest() : top_(fs::canonical(tmp_.path())) {}
  // Writes the file and lists it in one step. `project` selects the read that follows no links,
  // which is why `top_` is canonical.
  void add(const std::string& name, const std::string& body, bool project = false) {
    fs::path file = top_ / name / "SKILL.md";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "---\ndescription: d\n---\n" << body;
    catalog_.skills.push_back({name, "d", file, project});
  }

  dovek_testing::TempDir tmp_;
  fs::path top_;
  SkillsCatalog catalog_;
};

TEST_F(ResolveExplicitTest, LoadsEachMentionedSkillOnceWithinTheTurnBudget) {
  add("big1", std::string(20000, 'a'));
  add("big2", std::string(20000, 'b'));
  add("small", std::string(5000, 'c'), true);
  add("status", "reserved");
  // `big1` takes a little over 20000 of the 32768 bytes, so `big2` with another 20000 is refused,
  // but `small` with 5000 still fits after it. The second `/big1` is kept as a mention without a
  // second context. `status` is reserved and `nope` is unknown, so both vanish without a warning.
  auto r = resolve_explicit("/big1 /big2 /small /big1 /status /nope", catalog_);
  EXPECT_EQ(r.mentions,
            (std::vector<SkillMention>{{"big1", 0, 5}, {"big2", 6, 11}, {"small", 12, 18}, {"big1", 19, 24}}));
  ASSERT_EQ(r.contexts.size(), 2u);
  EXPECT_EQ(r.contexts[0], (SkillContext{"big1", (top_ / "big1" / "SKILL.md").string(), std::string(20000, 'a')}));
  EXPECT_EQ(r.contexts[1].name, "small");
  EXPECT_EQ(
      r.warnings,
      (std::vector<SkillResolutionWarning>{{"big2", "explicit skill context exceeds the 32768-byte per-turn limit"}}));
}

TEST_F(ResolveExplicitTest, VanishedSkillAndVisualizeAnywhere) {
  add("gone", "x");
  // The catalog still lists the skill, so the failure shows up when it is loaded, as a warning
  // with the system's message. `visualize` resolves although it was never added.
  fs::remove_all(top_ / "gone");
  auto r = resolve_explicit("draw it /visualize then /gone", catalog_);
  ASSERT_EQ(r.contexts.size(), 1u);
  EXPECT_EQ(r.contexts[0].path, "builtin:visualize");
  EXPECT_EQ(r.contexts[0].body, *load_builtin_body("visualize"));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].name, "gone");
  EXPECT_EQ(r.warnings[0].message, "No such file or directory (os error 2)");
  // A name absent from the catalog gets this text when loaded directly; `resolve_explicit` would
  // not count it as a mention.
  EXPECT_EQ(std::get<std::string>(explicit_mentions::load_context("other", catalog_)), "Unknown skill: other");
}

TEST(ResolveBuiltinExplicit, OnlyBuiltinNamesResolve) {
  // `loop` is a reserved command name, yet it resolves here. Two mentions share one context.
  auto r = resolve_builtin_explicit("/loop 5m check /loop", "loop");
  EXPECT_EQ(r.mentions, (std::vector<SkillMention>{{"loop", 0, 5}, {"loop", 15, 20}}));
  ASSERT_EQ(r.contexts.size(), 1u);
  EXPECT_EQ(r.contexts[0].path, "builtin:loop");
  // An unknown name and a text without a mention give the same empty result.
  EXPECT_EQ(resolve_builtin_explicit("/fix", "fix"), SkillResolution{});
  EXPECT_EQ(resolve_builtin_explicit("no mention", "loop"), SkillResolution{});
}

}  // namespace
}  // namespace dovek_skills
