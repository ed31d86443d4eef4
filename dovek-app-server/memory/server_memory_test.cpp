/*
 * Checks the memory switches from the bare mapping of settings up to what a session's turn
 * carries. The first tests call apply_settings and policy_for directly, with a fake worker that
 * records its calls. The fixture tests write a real config.toml and a pinned entry under a
 * temporary home, start or share a server memory, and judge recall by whether before_turn()
 * returns a block with that entry. Those that start a real worker wait for it to go idle before
 * going on.
 */
#include "dovek-app-server/memory/server_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "async/runtime.h"
#include "dovek-core/session/chat_session.h"
#include "memory/runtime.h"
#include "memory/store.h"
#include "memory/store/curated.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::memory {

namespace {

using dovek_app_server::memory::apply_settings;
using dovek_app_server::memory::Policy;
using dovek_app_server::memory::policy_for;
using dovek_app_server::memory::runtime_for;
using dovek_app_server::memory::ServerMemory;
using dovek_app_server::memory::SessionMemory;
using dovek_config::MemoryConfig;

// Records calls in mutable members because the Worker interface is const. A queued session is
// noted by its model name, so a test labels a session by setting `model`. The vector has no lock,
// so sessions must be queued from one thread at a time.
class FakeWorker final : public dovek_app_server::memory::Worker {
 public:
  void catch_up() const override { ++catch_ups; }
  void rearm_catch_up() const override { ++rearms; }
  void enqueue_session(const dovek_core::session::ChatSession& session) const override {
    queued.push_back(session.model);
  }
  // Reports nothing pending, so a wait for this worker to go idle ends at once.
  uint64_t pending_count() const override { return 0; }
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
  const auto paths = dovek_config::paths::Paths::from_root("/nonexistent").value();
  for (const Row& row : rows) {
    // A fresh runtime with both switches on for each row: an expected "off" can then only come
    // from apply_settings, not from the row before.
    auto runtime = runtime_for({.use = 1, .generate = 1, .allowed = 1}, paths, std::nullopt);
    FakeWorker worker;
    apply_settings(*runtime, row.base, row.settings, worker);
    EXPECT_EQ(runtime->use_memories(), row.recall) << row.name;
    EXPECT_EQ(runtime->generate_memories(), row.learning) << row.name;
  }
}

TEST(MemorySettings, LearningBackOnRearmsTheCatchUpOnce) {
  auto runtime = runtime_for({.use = 1, .generate = 1, .allowed = 1},
                             dovek_config::paths::Paths::from_root("/nonexistent").value(), std::nullopt);
  FakeWorker worker;
  // The runtime starts with learning on, so the three calls go on to off, off to on, and on to on.
  // Only the second is a re-arm, hence the count of 1.
  apply_settings(*runtime, true, MemoryConfig{.use_memories = std::nullopt, .generate_memories = false}, worker);
  apply_settings(*runtime, true, MemoryConfig{.use_memories = std::nullopt, .generate_memories = true}, worker);
  apply_settings(*runtime, true, MemoryConfig{.use_memories = std::nullopt, .generate_memories = true}, worker);
  EXPECT_EQ(worker.rearms.load(), 1);
}

TEST(MemoryPolicy, AllowedUnlessNoMemoryThenOnUnlessTheSettingsSayOff) {
  struct Row {
    bool allowed;
    std::optional<MemoryConfig> settings;
    Policy policy;
  } rows[] = {
      {true, std::nullopt, {.use = 1, .generate = 1, .allowed = 1}},
      {true,
       MemoryConfig{.use_memories = false, .generate_memories = std::nullopt},
       {.use = 0, .generate = 1, .allowed = 1}},
      {true, MemoryConfig{.use_memories = true, .generate_memories = false}, {.use = 1, .generate = 0, .allowed = 1}},
      {false, MemoryConfig{.use_memories = true, .generate_memories = true}, {}},
  };
  // The last row sets both keys to true and still expects all zeros, because a disallowed process
  // outranks its settings.
  for (const Row& row : rows) {
    const Policy p = policy_for(row.allowed, row.settings);
    // Policy defines no equality operator, so its three switches are compared as tuples.
    EXPECT_EQ(std::tuple(p.use, p.generate, p.allowed),
              std::tuple(row.policy.use, row.policy.generate, row.policy.allowed));
  }
}

class ServerMemoryTest : public dovek_testing::TempHomeTest {
 protected:
  // The started memory's worker has caught up (its pass takes the memory locks).
  static void settled(const ServerMemory& memory) {
    // A fatal assertion returns only from this helper, which must therefore be void; the calling
    // test goes on after a timeout.
    ASSERT_TRUE(dovek_testing::wait_until([&] { return memory.worker().pending_count() == 0; }));
  }
  // Where started workers run; it outlives every memory a test makes.
  dovek_async::Runtime runtime_{1, 1};
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  void write_config(const std::string& text) const {
    // Opening an output stream does not create missing directories, so the state root is made
    // first.
    std::filesystem::create_directories(state_root());
    // Opening truncates the earlier text, and the temporary stream is closed at the end of the
    // statement, so the next before_turn() reads the complete new file.
    std::ofstream(state_root() / "config.toml") << text;
  }
  // A pinned entry in the user's memory, so that a turn with recall on has a block.
  void pin(std::string_view entry) const {
    const dovek_memory::store::MemoryStore store(paths(), std::nullopt, /*explicit_writes=*/true);
    ASSERT_TRUE(dovek_memory::store::curated::append_pinned(store, dovek_memory::MemoryScope::Global, entry));
  }
  // Each call makes a separate runtime with switches of its own over the same paths, so runtimes
  // can differ in their switches and still recall the same pinned entry.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> session_runtime() const {
    return runtime_for({.use = 1, .generate = 1, .allowed = 1}, paths(), std::nullopt);
  }
  // A started memory, caught up, over an empty config.toml and the user's one pinned entry
  // "Deploys go through the staging host."; null when it did not start.
  std::shared_ptr<ServerMemory> started_with_a_pin() {
    write_config("");
    // Pinned before the start, while this memory has no worker that could be holding the memory
    // locks.
    pin("Deploys go through the staging host.");
    auto started = ServerMemory::start(Policy{.use = 1, .generate = 1, .allowed = 1}, paths(), dovek_config::Config{},
                                       nullptr, runtime_);
    if (started) settled(*started);
    return started;
  }
  // Has a side effect: before_turn() refreshes the settings and updates the session's switches. No
  // block at all counts as not recalling, and a block without the entry does too.
  static bool recalls(const SessionMemory& session, std::string_view entry) {
    auto block = session.before_turn();
    return block && block->starts_with("<memory_context>\n") && block->find(entry) != std::string::npos;
  }
};

TEST_F(ServerMemoryTest, EveryPolicySwitchOffMeansNoMemory) {
  // The null credentials are never used, since start returns before it builds anything.
  EXPECT_EQ(ServerMemory::start(Policy{}, paths(), dovek_config::Config{}, nullptr, runtime_), nullptr);
}

// A server that started its memory rereads config.toml before each turn; one sharing a running
// memory ignores edits; a session whose own base switch is off never recalls.
TEST_F(ServerMemoryTest, SessionsFollowTheServersSettings) {
  auto started = started_with_a_pin();
  ASSERT_NE(started, nullptr);
  SessionMemory session(session_runtime(), true, started);
  // Shares the server with `session` and differs only in its base switch, so the missing block
  // below is due to that switch alone.
  SessionMemory barred(session_runtime(), false, started);
  EXPECT_TRUE(recalls(session, "Deploys go through the staging host."));
  EXPECT_EQ(barred.before_turn(), std::nullopt);
  write_config("[memory]\nuse_memories = false\n");
  EXPECT_EQ(session.before_turn(), std::nullopt);
  EXPECT_FALSE(session.runtime()->use_memories());
  // The edit names only use_memories; the absent generate_memories key leaves learning on.
  EXPECT_TRUE(session.runtime()->generate_memories());

  auto worker = std::make_shared<FakeWorker>();
  auto in_process =
      ServerMemory::shared(Policy{.use = 1, .generate = 1, .allowed = 1}, paths(), session_runtime(), worker);
  SessionMemory shared_session(session_runtime(), true, in_process);
  // config.toml still says use_memories = false from the edit above, so a block here shows that
  // the shared memory did not read it.
  EXPECT_TRUE(recalls(shared_session, "Deploys go through the staging host."));
  in_process->runtime()->set_use_memories(false);  // the front end's own switch
  // The session takes the server runtime's switches anew before each turn, so the direct change
  // above reaches it without any file.
  EXPECT_EQ(shared_session.before_turn(), std::nullopt);
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config{}, "jwt");
  ASSERT_TRUE(chat.has_value());
  chat->model = "m1";
  shared_session.after_turn(*chat, /*plain_origin=*/true);
  shared_session.after_turn(*chat, /*plain_origin=*/false);
  // Two turns ended but one entry is queued: the turn that was not of plain origin is left out.
  EXPECT_EQ(worker->queued, std::vector<std::string>{"m1"});
}

// Each turn takes config.toml as it stands then: an edit that keeps the file's size, made within
// the same second, counts; so do a removed file (the defaults) and a text seen before.
TEST_F(ServerMemoryTest, EveryTurnTakesTheSettingsAsTheFileStandsThen) {
  struct Row {
    const char* name;
    std::optional<std::string> config;  // none: no file
    bool recalls;
  };
  // The order of the rows matters, since each starts from the switches the one before left. The
  // unparsable row expects no recall only because the row above it turned recall off. "true " with
  // its trailing space has five characters like "false", which makes those two files equally long.
  const Row rows[] = {
      {"an empty file", "", true},
      {"recall off", "[memory]\nuse_memories = false\n", false},
      {"the same text again", "[memory]\nuse_memories = false\n", false},
      {"recall on, the same size", "[memory]\nuse_memories = true \n", true},
      {"recall off once more", "[memory]\nuse_memories = false\n", false},
      {"no file: the defaults", std::nullopt, true},
      {"recall off after no file", "[memory]\nuse_memories = false\n", false},
      {"unparsable: the switches stay", "[memory\nbroken", false},
      {"back to an empty file", "", true},
  };
  auto started = started_with_a_pin();
  ASSERT_NE(started, nullptr);
  // One session and one server serve all the rows, so the settings cached for one row are still
  // there when the next is read.
  SessionMemory session(session_runtime(), true, started);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.config) {
      write_config(*row.config);
    } else {
      std::filesystem::remove(state_root() / "config.toml");
    }
    EXPECT_EQ(recalls(session, "Deploys go through the staging host."), row.recalls);
    // Has to follow the recalls() call, which is what brings the session's switch up to date with
    // this row's file.
    EXPECT_EQ(session.runtime()->use_memories(), row.recalls);
  }
}

TEST_F(ServerMemoryTest, UnreadableSettingsKeepTheSwitches) {
  write_config("[memory]\nuse_memories = false\n");
  // Without an entry to recall, the absent blocks below would prove nothing: recall switched on
  // could also yield none.
  pin("Deploys go through the staging host.");
  auto started = ServerMemory::start(Policy{.use = 1, .generate = 0, .allowed = 0}, paths(), dovek_config::Config{},
                                     nullptr, runtime_);
  ASSERT_NE(started, nullptr);
  settled(*started);
  SessionMemory session(session_runtime(), true, started);
  // The policy starts with recall on, so this turn is what takes the file's false into the
  // switches.
  EXPECT_EQ(session.before_turn(), std::nullopt);
  write_config("[memory\nbroken");
  // Had the broken text fallen back to the defaults, recall would be on and the pinned entry would
  // give a block.
  EXPECT_EQ(session.before_turn(), std::nullopt);
}

}  // namespace

}  // namespace dovek_app_server::memory
