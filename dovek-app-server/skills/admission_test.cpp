/*
 * Checks which slash messages are admitted and with what words the others are refused, both for
 * messages that open a turn and for those that steer one. The fixture puts one custom command,
 * deploy, in a temporary state root, so that reserved names and commands read from disk can be
 * told apart.
 */
#include "dovek-app-server/skills/admission.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "testing/temp_home.h"

namespace dovek_app_server::skills {

namespace {

using dovek_app_server::skills::resolve_input;

class AdmissionTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(state_root() / "commands");
    // The temporary stream closes at the end of the statement, so the command is fully written
    // before a test resolves it.
    std::ofstream(state_root() / "commands" / "deploy.md") << "Deploy $ARGUMENTS now.";
    paths.root = state_root();
  }
  dovek_runtime::skills::SkillPaths paths;
  dovek_config::Config config;
};

TEST_F(AdmissionTest, ClientActionsAndCommandsDuringATurn) {
  constexpr const char* kAction = " is a client action, not a message. Use the session controls.";
  struct Row {
    const char* text;
    bool steers;
    const char* refused;  // none: admitted
  };
  // The rows keep only pointers into these strings, so the strings must outlive the table.
  const std::string quit = std::string("/quit") + kAction;
  const std::string loop = std::string("/loop") + kAction;
  const std::string busy = "/deploy cannot run during a turn. Wait for the turn to finish.";
  // A blank before the slash or a capital letter keeps a text from matching a reserved name, so "
  // /quit" and "/Quit" are admitted.
  const Row rows[] = {
      {"/quit", false, quit.c_str()},
      {"/quit", true, quit.c_str()},
      {"/q", false, "/q is a client action, not a message. Use the session controls."},
      {"/model gpt", true, "/model is a client action, not a message. Use the session controls."},
      {"/skills", false, "/skills is a client action, not a message. Use the session controls."},
      {"/  quit now", false, quit.c_str()},
      {"/\tquit", false, quit.c_str()},
      {"/loop every hour check CI", false, nullptr},
      {"/loop every hour check CI", true, loop.c_str()},
      {"/visualize the plan", true, nullptr},
      {"/visualize the plan", false, nullptr},
      {"  /quit", false, nullptr},
      {"/Quit", false, nullptr},
      {"/deploy staging", true, busy.c_str()},
      {"/deploy staging", false, nullptr},
      {"/", false, nullptr},
      {"/   ", true, nullptr},
      {"plain words", true, nullptr},
  };
  for (const Row& row : rows) {
    auto got = resolve_input(row.text, row.steers, paths, config);
    if (!row.refused) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on an admitted message.
      EXPECT_TRUE(got) << row.text << " steers=" << row.steers << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << row.text << " steers=" << row.steers;
    EXPECT_EQ(got.error().code, dovek_protocol::v1::ErrorCode::InvalidParams) << row.text;
    EXPECT_EQ(got.error().message, row.refused) << row.text;
  }
}

// The same text is refused in the table above when it steers; here it opens a turn and yields one
// context.
TEST_F(AdmissionTest, AnIdleSessionExpandsTheCustomCommand) {
  auto got = resolve_input("/deploy staging", /*steers=*/false, paths, config);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->contexts.size(), 1u);
}

}  // namespace

}  // namespace dovek_app_server::skills
