#include "dovek-app-server/memory/server_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "testing/temp_home.h"

namespace {

using dovek_app_server::memory::apply_settings;
using dovek_app_server::memory::Policy;
using dovek_app_server::memory::ServerMemory;
using dovek_app_server::memory::SessionMemory;
using dovek_app_server::memory::Switches;
using dovek_config::MemoryConfig;

class FakeWorker final : public dovek_app_server::memory::Worker {
 public:
  void catch_up() const override { ++catch_ups; }
  void rearm_catch_up() const override { ++rearms; }
  void enqueue_session(const std::string& id) const override { queued.push_back(id); }
  mutable std::atomic<int> catch_ups{0}, rearms{0};
  mutable std::vector<std::string> queued;
};

TEST(MemorySettings, KeysTurnTheDefaultOffOnly) {
  struct Row {
    const char* name;
    std::optional<MemoryConfig> settings;
    bool base;
    bool recall, learning;
  };
  const Row rows[] = {
      {"no memory table", std::nullopt, true, true, true},
      {"both keys absent", MemoryConfig{}, true, true, true},
      {"use off, generate absent", MemoryConfig{.use_memories = false, .generate_memories = std::nullopt}, true, false,
       true},
      {"generate off", MemoryConfig{.use_memories = true, .generate_memories = false}, true, true, false},
      {"base off, keys on", MemoryConfig{.use_memories = true, .generate_memories = true}, false, false, false},
  };
  for (const Row& row : rows) {
    Switches runtime(row.base);
    FakeWorker worker;
    apply_settings(runtime, row.settings, worker);
    EXPECT_EQ(runtime.recall.load(), row.recall) << row.name;
    EXPECT_EQ(runtime.learning.load(), row.learning) << row.name;
  }
}

TEST(MemorySettings, LearningBackOnRearmsTheCatchUpOnce) {
  Switches runtime(true);
  FakeWorker worker;
  apply_settings(runtime, MemoryConfig{.use_memories = std::nullopt, .generate_memories = false}, worker);
  apply_settings(runtime, MemoryConfig{.use_memories = std::nullopt, .generate_memories = true}, worker);
  apply_settings(runtime, MemoryConfig{.use_memories = std::nullopt, .generate_memories = true}, worker);
  EXPECT_EQ(worker.rearms.load(), 1);
}

class ServerMemoryTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(state_root());
    std::ofstream(state_root() / "config.toml") << text;
  }
};

TEST_F(ServerMemoryTest, EveryPolicySwitchOffMeansNoMemory) {
  EXPECT_EQ(ServerMemory::start(Policy{}, paths(), dovek_config::Config{}, nullptr), nullptr);
}

// A server that started its memory rereads config.toml before each turn; one sharing a running
// memory ignores edits; a session whose own base switch is off never recalls.
TEST_F(ServerMemoryTest, SessionsFollowTheServersSettings) {
  write_config("");
  auto started =
      ServerMemory::start(Policy{.use = 1, .generate = 1, .allowed = 1}, paths(), dovek_config::Config{}, nullptr);
  ASSERT_NE(started, nullptr);
  SessionMemory session(std::make_shared<Switches>(true), started);
  SessionMemory barred(std::make_shared<Switches>(false), started);
  EXPECT_TRUE(session.before_turn());
  EXPECT_FALSE(barred.before_turn());
  write_config("[memory]\nuse_memories = false\n");
  EXPECT_FALSE(session.before_turn());
  EXPECT_TRUE(session.switches().learning.load());

  auto worker = std::make_shared<FakeWorker>();
  auto in_process = ServerMemory::shared(Policy{.use = 1, .generate = 1, .allowed = 1}, paths(),
                                         std::make_shared<Switches>(true), worker);
  SessionMemory shared_session(std::make_shared<Switches>(true), in_process);
  EXPECT_TRUE(shared_session.before_turn());
  shared_session.after_turn("s1", /*plain_origin=*/true);
  shared_session.after_turn("s1", /*plain_origin=*/false);
  EXPECT_EQ(worker->queued, std::vector<std::string>{"s1"});
}

TEST_F(ServerMemoryTest, UnreadableSettingsKeepTheSwitches) {
  write_config("[memory]\nuse_memories = false\n");
  auto started =
      ServerMemory::start(Policy{.use = 1, .generate = 0, .allowed = 0}, paths(), dovek_config::Config{}, nullptr);
  ASSERT_NE(started, nullptr);
  SessionMemory session(std::make_shared<Switches>(true), started);
  EXPECT_FALSE(session.before_turn());
  write_config("[memory\nbroken");
  EXPECT_FALSE(session.before_turn());
}

}  // namespace
