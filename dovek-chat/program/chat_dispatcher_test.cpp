#include "dovek-chat/program/chat_dispatcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat_dispatcher {
namespace {

namespace fs = std::filesystem;

class NamedDriver final : public dovek_tui::account_auth::AccountAuthDriver {
 public:
  dovek_tui::account_auth::SignInMethod preferred_method() const override {
    return dovek_tui::account_auth::SignInMethod::DeviceCode;
  }
  dovek_async::Async<dovek_tui::account_auth::FlowResult> start(dovek_tui::account_auth::SignInMethod,
                                                                dovek_tui::account_auth::UpdateSender) override {
    co_return dovek_tui::account_auth::FlowResult(std::unexpected(std::string("unused")));
  }
  dovek_async::Async<std::expected<void, std::string>> sign_out() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::string> current_account() const override { return account; }
  std::optional<std::string> account;
};

class ChatDispatcherTest : public dovek_testing::TempHomeTest {
 protected:
  ChatDispatcherTest() {
    fs::create_directories(state_root());
    driver_ = std::make_shared<NamedDriver>();
  }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }

  ChatDispatcher dispatcher(dovek_config::Config config = {}) {
    return ChatDispatcher("label", paths(), std::make_shared<const dovek_config::Config>(std::move(config)), driver_,
                          rt_.blocking_executor());
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    std::optional<T> out;
    dovek_async::block_on(rt_.executor(), dovek_async::into(std::move(op), out));
    return std::move(*out);
  }
  std::string config_text() const { return dovek_testing::read_file(state_root() / "config.toml"); }

  dovek_async::Runtime rt_{2, 2};
  std::shared_ptr<NamedDriver> driver_;
};

// This program has no memory store yet: with memory allowed every memory request says so;
// --no-memory and plan mode keep their own answers, in that order.
TEST_F(ChatDispatcherTest, MemoryWithoutAStore) {
  for (bool allowed : {true, false}) {
    ChatServices services;
    services.memory.enabled = allowed;
    auto d = ChatDispatcher("label", paths(), std::make_shared<const dovek_config::Config>(), driver_,
                            rt_.blocking_executor(), std::move(services));
    const std::string refusal = allowed ? "memory is disabled for this process" : "memory is disabled by --no-memory";
    auto pinned = run(d.memory_action(memory_actions::Pin{"x", memory_actions::Scope::User}, /*plan_mode=*/false));
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), refusal);
    auto planned = run(d.memory_action(memory_actions::UseMemories{true}, /*plan_mode=*/true));
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), "(plan mode: memory mutations are disabled)");
    ASSERT_FALSE(d.memory_status());
    EXPECT_EQ(d.memory_status().error(), refusal);
    ASSERT_FALSE(d.memory_overview());
    EXPECT_EQ(d.memory_overview().error().display(), refusal);
    dovek_client::settings::SessionSettings settings;
    settings.model = "gpt-5.2";
    d.set_memory_model(settings);
    EXPECT_FALSE(fs::exists(state_root() / "config.toml"));
  }
}

// The memory dialog's choices reach the memory as its own actions; the refusals come back as they are.
TEST_F(ChatDispatcherTest, MemoryDialogChoicesBecomeMemoryActions) {
  namespace md = dovek_tui::memory_dialog;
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
    std::expected<memory::StoreStatus, std::string> store_status() override { return memory::StoreStatus{}; }
    uint64_t queued_sessions() const override { return 0; }
  };
  struct Case {
    md::MemoryDialogOutcome choice;
    bool plan_mode;
    std::vector<std::string> calls;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {md::outcome::Run{md::action::Remember{"tabs", true}}, false, {"pin project tabs"}, std::nullopt},
      {md::outcome::Run{md::action::Reset{false}}, false, {"reset user"}, std::nullopt},
      {md::outcome::Run{md::action::Forget{"/m/a.md", "line"}}, false, {"forget /m/a.md line"}, std::nullopt},
      {md::outcome::Run{md::action::Remember{"tabs", false}}, true, {}, "(plan mode: memory mutations are disabled)"},
      {md::outcome::SetUseMemories{true}, true, {}, "(plan mode: memory mutations are disabled)"},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    ChatServices services;
    services.memory.enabled = true;
    services.memory.service = recorder;
    auto d = ChatDispatcher("label", paths(), std::make_shared<const dovek_config::Config>(), driver_,
                            rt_.blocking_executor(), std::move(services));
    auto done = run(d.run_memory_action(c.choice, c.plan_mode));
    EXPECT_EQ(recorder->calls, c.calls);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
    }
  }
}

TEST(ModelListRequestTest, OnlyTheMakersGatewayUsesTheAccountsCredential) {
  const dovek_config::Config config;
  EXPECT_TRUE(provider_models::provider_settings(config, "velmora", "t").builtin_gateway);
  EXPECT_FALSE(provider_models::provider_settings(config, "Velmora", "t").builtin_gateway);
  EXPECT_FALSE(provider_models::provider_settings(config, "local", "t").builtin_gateway);
}

}  // namespace
}  // namespace velmora::cmd::chat_dispatcher
