/*
 * Covers the slash catalog together with the admission rules that decide what a message's leading
 * slash may do. Command files are written into a temporary home and read back through the same
 * paths that the product code takes. The last test follows the visual workflow through a list of
 * skill contexts that the calls share.
 */
#include "dovek-app-server/prompt_catalog/slash_catalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "dovek-app-server/skills/admission.h"
#include "testing/temp_home.h"

namespace dovek_app_server::prompt_catalog {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty home and a default configuration, so the entries it sees come from
// the files it writes and from the built-ins.
class PromptCatalogTest : public ::testing::Test {
 protected:
  dovek_runtime::skills::SkillPaths paths() const { return {.root = dir.path(), .project_dirs = {}}; }
  // Writes a command file whose stem is the command's name and whose front matter carries the
  // description.
  void command(const std::string& name, const std::string& description) const {
    fs::create_directories(dir.path() / "commands");
    std::ofstream(dir.path() / "commands" / (name + ".md")) << "---\ndescription: " << description << "\n---\nDo it.\n";
  }
  // Joins name and kind number, so one comparison checks order, names and kinds: "deploy/1" is a
  // command and "loop/2" a skill.
  static std::vector<std::string> names(const dovek_protocol::v1::PromptCatalogResponse& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.name + "/" + std::to_string(dovek_protocol::v1::number(e.kind)));
    return out;
  }

  dovek_testing::TempDir dir;
  dovek_config::Config config;
};

TEST_F(PromptCatalogTest, CommandsThenSkillsThenTheBuiltIns) {
  auto bare = read(paths(), config);
  EXPECT_EQ(names(bare), (std::vector<std::string>{"visualize/2", "loop/2", "megaplan/2", "megareview/2"}));
  EXPECT_EQ(bare.entries[0].invocation, "/visualize");
  // The count leaves out "visualize", so a change to the reserved list has to be matched here.
  ASSERT_EQ(bare.reserved_names.size(), 39u);
  EXPECT_EQ(bare.reserved_names.front(), "changelog");
  EXPECT_EQ(bare.reserved_names.back(), "skills");

  command("deploy", "Ship it");
  // Its name is reserved, so the file exists but the listing below must not show it.
  command("model", "Shadows a client action");
  auto listed = read(paths(), config);
  EXPECT_EQ(names(listed),
            (std::vector<std::string>{"deploy/1", "visualize/2", "loop/2", "megaplan/2", "megareview/2"}));
  EXPECT_EQ(listed.entries[0].description, "Ship it");
}

TEST_F(PromptCatalogTest, LeadingSlashRules) {
  command("deploy", "Ship it");
  // Some texts appear twice because the answer depends on whether a turn is running: "/loop every
  // hour" passes while idle and is refused as a client action during a turn, while "/deploy now"
  // is told to wait. A lone slash and plain words pass even then.
  struct Case {
    const char* text;
    bool turn_running;
    std::string want;
  } cases[] = {
      {"/model gpt", false, "/model is a client action, not a message. Use the session controls."},
      {"/visualize a tree", true, "ok"},
      {"/loop every hour", false, "ok"},
      {"/loop every hour", true, "/loop is a client action, not a message. Use the session controls."},
      {"/deploy now", true, "/deploy cannot run during a turn. Wait for the turn to finish."},
      {"/deploy now", false, "ok"},
      {"/", true, "ok"},
      {"plain words", true, "ok"},
  };
  for (const auto& c : cases) {
    auto r = dovek_app_server::skills::resolve_input(c.text, c.turn_running, paths(), config);
    // Success is folded into "ok", so accepted and refused texts fit in one table; a refusal is
    // compared by its full sentence.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.text << " " << c.turn_running;
    if (!r) {
      EXPECT_EQ(r.error().code, dovek_protocol::v1::ErrorCode::InvalidParams);
    }
  }
}

TEST_F(PromptCatalogTest, TheVisualWorkflowIsAddedOnce) {
  // The same list goes through all four calls, so their order matters: the first must leave it
  // empty, the second adds the entry, and the third returns true again while the size stays 1.
  std::vector<dovek_session_store::skills::SkillContext> contexts;
  EXPECT_EQ(dovek_app_server::skills::visual_workflow(contexts, /*requested=*/false), false);
  EXPECT_TRUE(contexts.empty());
  EXPECT_EQ(dovek_app_server::skills::visual_workflow(contexts, /*requested=*/true), true);
  EXPECT_EQ(dovek_app_server::skills::visual_workflow(contexts, /*requested=*/true), true);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].path, "builtin:visualize");
  // Once there, the workflow stays on without being asked again.
  EXPECT_EQ(dovek_app_server::skills::visual_workflow(contexts, /*requested=*/false), true);
}

}  // namespace
}  // namespace dovek_app_server::prompt_catalog
