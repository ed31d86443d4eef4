/*
 * Runs memory actions against a recording fake and a configuration file in a temporary home. Each
 * test passes actions through one helper that waits for the answer, then looks at three places:
 * the returned status, the calls the fake recorded, and the file or switches left behind. Together
 * they pin down the order of refusals and the rule that a key is written before its switch moves.
 */
#include "dovek-chat/app/memory/memory_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/memory/memory_fakes_testing.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::memory::memory_actions {
namespace {

using testing_memory::FakeMemory;

class MemoryActionsTest : public dovek_testing::TempHomeTest {
 protected:
  // Blocks until the action has finished, so a test may read the fake and the switches right
  // after. The state is copied into the action but shares its pointers, which is how the test sees
  // the effects.
  [[nodiscard]] std::expected<MemoryStatus, std::string> act(MemoryAction action, bool plan_mode = false) {
    return dovek_async::spawn(runtime.executor(),
                              memory_action(std::move(action), plan_mode, state, paths(), runtime.blocking_executor()))
        .wait();
  }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::string config_text() const { return dovek_testing::read_file(state_root() / "config.toml"); }

  dovek_async::Runtime runtime{1, 1};
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  // Starts with use on and generation off, so switching either one the other way is a real change.
  MemoryState state{.service = memory,
                    .enabled = true,
                    .use = std::make_shared<std::atomic<bool>>(true),
                    .generate = std::make_shared<std::atomic<bool>>(false)};
};

TEST_F(MemoryActionsTest, EachActionReachesTheMemoryAndAnswersTheFreshStatus) {
  auto pinned = act(Pin{"prefers tabs", Scope::Project});
  ASSERT_TRUE(pinned) << pinned.error();
  // These texts are the fake's fixed answers, one for each scope; they show that each snapshot
  // went into its own field and do not depend on the pin.
  EXPECT_EQ(pinned->user.text, "2 pinned");
  ASSERT_TRUE(pinned->project);
  EXPECT_EQ(pinned->project->text, "1 learned");
  EXPECT_TRUE(pinned->used);
  EXPECT_FALSE(pinned->generated);
  EXPECT_TRUE(pinned->enabled);
  ASSERT_TRUE(act(Forget{"notes/a.md", "entry 3"}));
  ASSERT_TRUE(act(ResetScope{Scope::User}));
  EXPECT_EQ(memory->calls,
            (std::vector<std::string>{"pin project prefers tabs", "forget notes/a.md entry 3", "reset user"}));
  // The fake refuses this name, and its error text has to come back unchanged.
  auto refused = act(Forget{"missing", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no memory entry was granted under that name");
}

TEST_F(MemoryActionsTest, PlanModeWinsOverDisabledMemoryAndNothingIsTouched) {
  state.enabled = false;
  // Both reasons to refuse hold here, and plan mode is the one reported.
  EXPECT_EQ(act(Pin{"x", Scope::User}, /*plan_mode=*/true).error(), "(plan mode: memory mutations are disabled)");
  EXPECT_EQ(act(UseMemories{false}).error(), "memory is disabled by --no-memory");
  EXPECT_TRUE(memory->calls.empty());
  // No file was created, so the refusal came before any attempt to write the key.
  EXPECT_FALSE(std::filesystem::exists(state_root() / "config.toml"));
  EXPECT_TRUE(state.use->load());
}

TEST_F(MemoryActionsTest, SwitchesWriteTheKeyFirstAndRearmTheWorkerOnceWhenTurnedOn) {
  std::filesystem::create_directories(state_root());
  // Starts from a file without a memory table, so the write has to add one.
  std::ofstream(state_root() / "config.toml") << "default_model = \"m\"\n";
  auto off = act(UseMemories{false});
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->used);
  EXPECT_FALSE(state.use->load());
  EXPECT_NE(config_text().find("[memory]\nuse_memories = false\n"), std::string::npos) << config_text();
  // Only the switched key is written; the other one is not filled in with its current value.
  EXPECT_EQ(config_text().find("generate_memories"), std::string::npos) << config_text();

  ASSERT_TRUE(act(GenerateMemories{true}));
  // The second request changes nothing: the memory hears about the switches again, but the worker
  // is not rearmed.
  ASSERT_TRUE(act(GenerateMemories{true}));
  EXPECT_TRUE(state.generate->load());
  // The memory follows every switch change.
  EXPECT_EQ(memory->calls,
            (std::vector<std::string>{"switches - -", "switches - generate", "rearm", "switches - generate"}));
  EXPECT_NE(config_text().find("generate_memories = true"), std::string::npos) << config_text();

  // A configuration that cannot be written leaves the switch as it was.
  std::filesystem::remove(state_root() / "config.toml");
  // A directory where the file should be makes the write fail.
  std::filesystem::create_directories(state_root() / "config.toml");
  auto failed = act(UseMemories{true});
  ASSERT_FALSE(failed);
  // Use was turned off at the start of the test, and the failed attempt to turn it on leaves it
  // off.
  EXPECT_FALSE(state.use->load());
}

}  // namespace
}  // namespace dovek_chat::app::memory::memory_actions
