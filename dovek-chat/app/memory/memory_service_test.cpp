/*
 * Runs ChatMemory once without a service and once over a recording fake. The first test checks the
 * refusal texts and that no config file appears; the second follows dialog choices through
 * run_memory_action to the calls the service receives. The fixture drives the coroutines to
 * completion on its own runtime, so the test bodies read as plain sequential code.
 */
#include "dovek-chat/app/memory/memory_service.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::memory::memory_service {
namespace {

namespace fs = std::filesystem;

class ChatMemoryTest : public dovek_testing::TempHomeTest {
 protected:
  ChatMemoryTest() { fs::create_directories(state_root()); }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    // Blocks the test thread until the operation has finished and hands back its value.
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }

  // Owned by the fixture, so it outlives the ChatMemory objects in the test bodies, which hold its
  // blocking executor.
  dovek_async::Runtime rt_{2, 2};
};

// This program has no memory store yet: with memory allowed every memory request says so;
// --no-memory and plan mode keep their own answers, in that order.
TEST_F(ChatMemoryTest, MemoryWithoutAStore) {
  for (bool allowed : {true, false}) {
    // A null reader is enough here, because the overview is refused before there is anything to
    // read.
    ChatMemory d(memory_actions::MemoryState{.service = nullptr, .enabled = allowed, .use = {}, .generate = {}},
                 nullptr, paths(), rt_.blocking_executor());
    const std::string refusal = allowed ? "memory is disabled for this process" : "memory is disabled by --no-memory";
    auto pinned = run(d.memory_action(memory_actions::Pin{"x", memory_actions::Scope::User}, /*plan_mode=*/false));
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), refusal);
    // The expected text is the same for both values of allowed, so plan mode is answered ahead of
    // the missing service.
    auto planned = run(d.memory_action(memory_actions::UseMemories{true}, /*plan_mode=*/true));
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), "(plan mode: memory mutations are disabled)");
    ASSERT_FALSE(d.memory_status());
    EXPECT_EQ(d.memory_status().error(), refusal);
    ASSERT_FALSE(d.memory_overview());
    EXPECT_EQ(d.memory_overview().error().display(), refusal);
    dovek_tui::display::settings::SessionSettings settings;
    settings.model = "gpt-5.2";
    // Without a service this call must simply return.
    d.set_foreground_model(settings);
    // The refused UseMemories change must not have been saved as a setting.
    EXPECT_FALSE(fs::exists(state_root() / "config.toml"));
  }
}

// The memory dialog's choices reach the memory as its own actions; the refusals come back as they are.
TEST_F(ChatMemoryTest, MemoryDialogChoicesBecomeMemoryActions) {
  namespace md = dovek_tui::memory_dialog;
  // Writes down the three calls that change memory as short strings and answers the others with
  // fixed values, so a case can compare the whole list of changes at once.
  struct Recorder final : memory_actions::MemoryService {
    std::vector<std::string> calls;
    std::expected<void, std::string> append_pinned(memory_actions::Scope scope, const std::string& text) override {
      calls.push_back(std::string("pin ") + (scope == memory_actions::Scope::User ? "user " : "project ") + text);
      return {};
    }
    std::expected<void, std::string> delete_granted(const std::string& first, const std::string& second) override {
      calls.push_back("forget " + first + " " + second);
      return {};
    }
    std::expected<void, std::string> reset_scope(memory_actions::Scope scope) override {
      calls.push_back(std::string("reset ") + (scope == memory_actions::Scope::User ? "user" : "project"));
      return {};
    }
    void rearm_catch_up() override {}
    void follow_switches(bool, bool) override {}
    std::expected<std::vector<memory_actions::FoundEntry>, std::string> search(const std::string&) override {
      return std::vector<memory_actions::FoundEntry>{};
    }
    std::expected<memory_actions::ScopeSnapshot, std::string> snapshot(memory_actions::Scope) override {
      return memory_actions::ScopeSnapshot{"1 pinned"};
    }
    bool has_project() const override { return true; }
    std::expected<dovek_chat::app::memory::StoreStatus, std::string> store_status() override {
      return dovek_chat::app::memory::StoreStatus{};
    }
    uint64_t queued_sessions() const override { return 0; }
    void set_foreground_model(const std::string&) override {}
  };
  // An empty calls list means the choice was stopped before it reached the service; a missing
  // refusal means the outcome is not checked.
  struct Case {
    md::MemoryDialogOutcome choice;
    bool plan_mode;
    std::vector<std::string> calls;
    std::optional<std::string> refusal;
  };
  // In the first case Remember{"tabs", true} becomes a Pin of "tabs" in the project scope, which
  // reaches append_pinned and is recorded as "pin project tabs".
  const std::vector<Case> cases = {
      {md::outcome::Run{md::action::Remember{"tabs", true}}, false, {"pin project tabs"}, std::nullopt},
      {md::outcome::Run{md::action::Reset{false}}, false, {"reset user"}, std::nullopt},
      {md::outcome::Run{md::action::Forget{"/m/a.md", "line"}}, false, {"forget /m/a.md line"}, std::nullopt},
      {md::outcome::Run{md::action::Remember{"tabs", false}}, true, {}, "(plan mode: memory mutations are disabled)"},
      {md::outcome::SetUseMemories{true}, true, {}, "(plan mode: memory mutations are disabled)"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps the calls of one from showing up in the next.
    auto recorder = std::make_shared<Recorder>();
    ChatMemory d(memory_actions::MemoryState{.service = recorder, .enabled = true, .use = {}, .generate = {}}, nullptr,
                 paths(), rt_.blocking_executor());
    auto done = run(d.run_memory_action(c.choice, c.plan_mode));
    EXPECT_EQ(recorder->calls, c.calls);
    // Accepted choices are judged by their calls alone, since the state read that follows them has
    // a null reader to work with.
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
    }
  }
}

}  // namespace
}  // namespace dovek_chat::app::memory::memory_service
