/*
 * Checks how a chat message turns into skill contexts, mentions and warnings, and how the skills
 * block reaches a session. The fixture builds a root folder in a temporary directory, and a test
 * writes command and skill files there before it resolves text against them, so the order within a
 * test matters. Whole results are compared, so an empty `SkillResolution` stands for no context,
 * no mention and no warning at once. The last test needs no files: it drives `add_skills_block` on
 * a real session.
 */
#include "dovek-runtime/skills.h"

#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "skills/builtin.h"
#include "testing/temp_home.h"

namespace dovek_runtime::skills {
namespace {

namespace fs = std::filesystem;
using dovek_session_store::skills::SkillContext;
using dovek_session_store::skills::SkillMention;

class ResolveMessageTest : public ::testing::Test {
 protected:
  // Canonical, so that the root has one spelling without symlinks; `command_path` builds exact
  // strings from it for the comparisons.
  ResolveMessageTest() { paths_.root = fs::canonical(tmp_.path()); }
  void write(const fs::path& rel, std::string_view text) {
    fs::path p = paths_.root / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // `resolve` reads it. Binary mode keeps "\n" as it is.
    std::ofstream(p, std::ios::binary) << text;
  }
  SkillResolution resolve(std::string_view text) const { return resolve_message(paths_, config_, text); }
  std::string command_path(const std::string& name) const {
    return (paths_.root / "commands" / (name + ".md")).string();
  }

  dovek_testing::TempDir tmp_;
  SkillPaths paths_;
  dovek_config::Config config_;
};

TEST_F(ResolveMessageTest, BuiltinSkillsOnlyAtTheStart) {
  auto r = resolve("/loop 5m check the build");
  // Mentions are half-open byte ranges that include the slash: "/loop" covers 0 to 5.
  EXPECT_EQ(r.mentions, (std::vector<SkillMention>{{"loop", 0, 5}}));
  ASSERT_EQ(r.contexts.size(), 1u);
  EXPECT_EQ(r.contexts[0].path, "builtin:loop");

  // In mid-sentence the same name gives nothing at all, not even a mention.
  EXPECT_EQ(resolve("please /loop this"), SkillResolution{});
  auto review = resolve("/megareview against main");
  ASSERT_EQ(review.contexts.size(), 1u);
  EXPECT_EQ(review.contexts[0].body, *dovek_skills::load_builtin_body("megareview"));
}

TEST_F(ResolveMessageTest, CustomCommandsExpandTheirArguments) {
  write("commands/fix.md", "Fix $ARGUMENTS now; then test $ARGUMENTS.");
  write("commands/status.md", "reserved $ARGUMENTS");
  struct Case {
    std::string text;
    std::string body;  // of the one context
  };
  // Whitespace between the name and the arguments is dropped, be it spaces or a newline, while
  // trailing whitespace is kept: "/fix  issue " passes "issue ", hence the two spaces before
  // "now". Without arguments the placeholder becomes empty text. Each occurrence of it is
  // replaced.
  const Case cases[] = {
      {
          "/fix  issue ",
          "Fix issue  now; then test issue .",
      },
      {
          "/fix",
          "Fix  now; then test .",
      },
      {
          "/fix\nbug 12 /fix",
          "Fix bug 12 /fix now; then test bug 12 /fix.",
      },
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text);
    // Asserted, not expected, because the next line indexes the first context.
    ASSERT_EQ(r.contexts.size(), 1u) << c.text;
    EXPECT_EQ(r.contexts[0], (SkillContext{"fix", command_path("fix"), c.body}));
    EXPECT_TRUE(r.warnings.empty());
  }
  // The second "/fix" is part of the arguments and still counts as a mention: 4 bytes, a newline,
  // "bug 12 " up to byte 12, then 12 to 16.
  EXPECT_EQ(resolve("/fix\nbug 12 /fix").mentions, (std::vector<SkillMention>{{"fix", 0, 4}, {"fix", 12, 16}}));
  // The file status.md exists, yet the name is not open to custom commands.
  EXPECT_EQ(resolve("/status now"), SkillResolution{});
  // A comma right after the name keeps it from being a command.
  EXPECT_EQ(resolve("/fix, please"), SkillResolution{});
  EXPECT_FALSE(resolve_user_command(paths_, "fix it"));
}

TEST_F(ResolveMessageTest, CommandOverTheTurnLimitGivesAWarningAndItsMention) {
  std::string frame = dovek_skills::explicit_mentions::render_context({"big", command_path("big"), ""});
  // The limit counts the rendered frame as well as the body. The filler leaves exactly one byte
  // free: no argument gives 32767 bytes, "a" gives 32768 and still fits, "ab" gives 32769 and is
  // refused.
  write("commands/big.md", std::string(32768 - frame.size() - 1, 'x') + "$ARGUMENTS");
  EXPECT_EQ(resolve("/big").contexts.size(), 1u);
  auto over = resolve("/big ab");
  EXPECT_TRUE(over.contexts.empty());
  EXPECT_EQ(over.mentions, (std::vector<SkillMention>{{"big", 0, 4}}));
  EXPECT_EQ(over.warnings, (std::vector<dovek_skills::SkillResolutionWarning>{
                               {"big", "custom command context exceeds the 32768-byte per-turn limit"}}));
  EXPECT_EQ(resolve("/big a").contexts.size(), 1u);
}

TEST_F(ResolveMessageTest, CommandWinsAtTheStartAndSkillElsewhere) {
  write("commands/deploy.md", "command body");
  write("skills/deploy/SKILL.md", "---\ndescription: Deploy things\n---\nskill body");
  // Both occurrences are mentioned, but the command's body is the one context: the later "/deploy"
  // does not add the skill of the same name.
  auto first = resolve("/deploy now /deploy");
  ASSERT_EQ(first.contexts.size(), 1u);
  EXPECT_EQ(first.contexts[0].body, "command body");
  EXPECT_EQ(first.mentions.size(), 2u);
  auto later = resolve("then /deploy");
  ASSERT_EQ(later.contexts.size(), 1u);
  EXPECT_EQ(later.contexts[0].body, "skill body");
  EXPECT_EQ(later.mentions, (std::vector<SkillMention>{{"deploy", 5, 12}}));
}

TEST_F(ResolveMessageTest, SkillsBlocks) {
  // With no skill on disk the plain block is absent, while the interactive one still lists the
  // builtins.
  EXPECT_FALSE(discover_skills_block(paths_, config_));
  auto interactive = discover_interactive_skills_block(paths_, config_);
  ASSERT_TRUE(interactive);
  EXPECT_NE(interactive->find("- **loop**: "), std::string::npos);
  write("skills/mine/SKILL.md", "---\ndescription: Mine\n---\n");
  EXPECT_NE(discover_skills_block(paths_, config_)->find("- **mine**: Mine\n"), std::string::npos);
}

TEST_F(ResolveMessageTest, SessionSkillsBlockListsTheBuiltinsOnlyWhenInteractive) {
  write("skills/mine/SKILL.md", "---\ndescription: Mine\n---\n");
  EXPECT_EQ(session_skills_block(paths_, config_, /*interactive=*/true),
            discover_interactive_skills_block(paths_, config_));
  EXPECT_EQ(session_skills_block(paths_, config_, /*interactive=*/false), discover_skills_block(paths_, config_));
  // Guards the two checks above, which would also pass if both kinds of block were the same.
  EXPECT_NE(session_skills_block(paths_, config_, true), session_skills_block(paths_, config_, false));
}

TEST(SkillsBlockTest, FollowsTheContextBlocks) {
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> block;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"instructions", std::nullopt, "instructions"},
      {std::nullopt, "skills", "skills"},
      {"", "skills", "skills"},  // no blank line before the block
      {"instructions", "skills", "instructions\n\nskills"},
  };
  for (const auto& c : cases) {
    // One session serves all the cases, so its blocks are set anew each time.
    chat.context_blocks = c.before;
    add_skills_block(chat, c.block);
    EXPECT_EQ(chat.context_blocks, c.after) << c.before.value_or("(none)") << " + " << c.block.value_or("(none)");
  }
}

}  // namespace
}  // namespace dovek_runtime::skills
