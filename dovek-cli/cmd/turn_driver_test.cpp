#include "dovek-cli/cmd/turn_driver.h"

#include <gtest/gtest.h>

#include <thread>

#include <deque>
#include <future>
#include <mutex>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/runtime_testing.h"
#include "dovek-runtime/session_title.h"
#include "execution-contracts/dispatch.h"
#include "session-store/overlay.h"
#include "testing/block_on.h"
#include "testing/fake_gateway.h"
#include "testing/fake_plugin_service.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::turn_driver {
namespace {

using dovek_core::session::ChatSession;
using dovek_runtime::Error;
using dovek_runtime::test_support::ScriptedCredentials;
using dovek_testing::GatewayReply;

constexpr std::string_view kAccount = "https://issuer.test\nuser-1";

// Prints each answer text as it comes, as the exec printer would.
class TextSink : public dovek_core::session::turn_events::TurnSink {
 public:
  explicit TextSink(std::FILE* out) : out_(out) {}
  void emit(dovek_core::session::turn_events::TurnEvent e) override {
    if (auto* t = std::get_if<dovek_core::session::turn_events::AssistantText>(&e)) std::fputs(t->text.c_str(), out_);
  }

 private:
  std::FILE* out_;
};

GatewayReply answer(std::string_view content) {
  return GatewayReply::sse({R"({"choices":[{"delta":{"content":")" + std::string(content) + R"("}}]})",
                            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
}

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

class TurnDriverTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_async::Runtime runtime{2, 2};
  dovek_testing::FakeGateway gateway;
  dovek_core::session::engine::EngineOptions options;
  std::shared_ptr<ScriptedCredentials> creds = std::make_shared<ScriptedCredentials>(std::string(kAccount));
  // The account's plugin service, with nothing installed; its empty set is found before each test,
  // so that the turns take it from the cache and ask nobody for a credential on its behalf.
  dovek_testing::FakePluginService plugin_service;
  ChatSession session = ChatSession::create(dovek_config::Config::default_config(), "token-0").value();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  size_t sinks_made = 0;
  TurnRecord record;

  TurnDriverTest() {
    session.managed_agents_url = plugin_service.url();
    EXPECT_TRUE(
        dovek_runtime::test_support::cache_installed_plugins(runtime, plugin_service.url(), std::string(kAccount)));
    options.runtime = &runtime;
    options.open_sleep = [](std::chrono::milliseconds) {};
    options.retry_wait = [](std::chrono::milliseconds) { return false; };
    session.provider_base_url = gateway.base_url();
    session.model_context_windows[dovek_core::session::capacity::capacity_key(session)] = 200'000;
    record.turn.context.session = &session;
    record.turn.context.input = dovek_core::session::UserInput::text_only("fix the parser");
    record.turn.credentials = creds;
    record.turn.account = std::string(kAccount);
    record.turn.context.dispatch = std::make_shared<dovek_runtime::test_support::EchoTools>();
    record.turn.context.options = &options;
    record.make_sink = [this](bool) {
      ++sinks_made;
      return std::make_unique<TextSink>(out);
    };
    record.out = out;
    record.err = err;
  }
  ~TurnDriverTest() override {
    std::fclose(out);
    std::fclose(err);
  }
  // The session is a saved one, whose first message gets a title beside the turn.
  void save_with_title() {
    auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
    session.writer = dovek_session_store::writer::SessionWriter::create_for_model_target(paths, session.provider_name,
                                                                                         session.model, home())
                         .value();
    record.title = std::make_shared<dovek_runtime::session_title::SessionTitle>();
  }
  [[nodiscard]] std::expected<void, Error> run() {
    return dovek_runtime::test_support::start_on(runtime, turn_driver::run_turn(record)).get();
  }
  // Runs the turn and interrupts it while it waits for its credential, which never comes.
  [[nodiscard]] std::expected<void, Error> run_interrupted_at_the_credential() {
    creds->hang = true;
    auto task = dovek_runtime::test_support::start_on(runtime, turn_driver::run_turn(record));
    creds->wait_for_requests(1);
    record.cancelled->store(true);
    record.turn.context.cancel.cancel();
    return task.get();
  }
};

TEST_F(TurnDriverTest, TurnEndsWithOneNewline) {
  gateway.push_chat(answer("Done."));
  record.cancelled->store(true);  // left over from an earlier turn: cleared
  ASSERT_TRUE(run());
  EXPECT_EQ(contents(out), "Done.\n");
  EXPECT_EQ(contents(err), "");
  EXPECT_EQ(sinks_made, 1u);
  EXPECT_EQ(session.jwt, "tok-1");
}

TEST_F(TurnDriverTest, SecondExpiryIsTheTurnsErrorAfterOneRetry) {
  gateway.push_chat(GatewayReply::error(401, "{}"));
  gateway.push_chat(GatewayReply::error(401, "{}"));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "token expired \u2014 run `velmora login`");
  EXPECT_EQ(creds->requests().size(), 2u);
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(contents(out), "\n");
}

TEST_F(TurnDriverTest, InterruptWhileWaitingForTheCredentialIsNotAnError) {
  ASSERT_TRUE(run_interrupted_at_the_credential());
  EXPECT_EQ(contents(out), "\n");
  EXPECT_EQ(contents(err), "(cancelled)\n");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
  EXPECT_EQ(session.jwt, "token-0");
}

TEST_F(TurnDriverTest, FirstMessageOfASavedSessionIsTitledBeforeTheTurnReturns) {
  save_with_title();
  // The title request and the turn race to the gateway: both get an answer that serves as either.
  gateway.push_chat(answer(R"({\"title\":\"Parser fix\"})"));
  gateway.push_chat(answer(R"({\"title\":\"Parser fix\"})"));
  ASSERT_TRUE(run());
  EXPECT_EQ(dovek_session_store::overlay::read_overlay(session.writer->path())->title, "Parser fix");
}

// A turn that ends before its input is recorded (interrupted while its credential is fetched)
// starts no title: the saved session's transcript is not even made, and no title is asked for.
TEST_F(TurnDriverTest, ATurnThatRecordsNoInputStartsNoTitle) {
  save_with_title();
  gateway.answer_aside("Generate a session title", answer(R"({\"title\":\"Parser fix\"})"));
  ASSERT_TRUE(run_interrupted_at_the_credential());
  EXPECT_FALSE(session.writer->is_materialized());
  EXPECT_FALSE(std::filesystem::exists(session.writer->path()));
  EXPECT_TRUE(gateway.requests_with("Generate a session title").empty());
}

// A cancellation that comes while the title is still waited for ends the run at once.
TEST_F(TurnDriverTest, ACancellationDuringTheTitleWaitEndsTheRun) {
  save_with_title();
  GatewayReply slow;
  slow.response = dovek_testing::HttpResponse::streamed({{"data: {}\n\n", std::chrono::seconds(8)}});
  gateway.answer_aside("Generate a session title", std::move(slow));
  gateway.push_chat(answer("Done."));
  auto task = dovek_runtime::test_support::start_on(runtime, turn_driver::run_turn(record));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return contents(out).find("Done.") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in the title's wait by now
  const auto start = std::chrono::steady_clock::now();
  record.turn.context.cancel.cancel();
  (void)task.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// The printers block while standard output's reader stalls: their writes wait on the blocking
// pool, while the turn goes on to its end on its loop, and the run ends once all of it is written.
TEST_F(TurnDriverTest, ASinkThatBlocksHoldsUpNeitherTheTurnNorItsLoop) {
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> entered{false};
    std::atomic<bool> on_a_loop{false};
  };
  class BlockingSink final : public TextSink {
   public:
    BlockingSink(std::FILE* out, std::shared_ptr<Gate> gate) : TextSink(out), gate_(std::move(gate)) {}
    ~BlockingSink() override { note(); }
    void emit(dovek_core::session::turn_events::TurnEvent e) override {
      note();
      gate_->entered = true;
      gate_->opened.wait();
      TextSink::emit(std::move(e));
    }

   private:
    void note() {
      if (dovek_async::current_loop()) gate_->on_a_loop = true;
    }
    std::shared_ptr<Gate> gate_;
  };
  auto gate = std::make_shared<Gate>();
  // Opened once, also when the test stops early.
  struct Opener {
    Gate& gate;
    bool done = false;
    void open() {
      if (!std::exchange(done, true)) gate.open.set_value();
    }
    ~Opener() { open(); }
  } opener{*gate};
  record.make_sink = [out = out, gate](bool) { return std::make_unique<BlockingSink>(out, gate); };
  gateway.push_chat(answer("Done."));
  const dovek_async::Loop loop = runtime.loop(0);
  auto task = dovek_async::spawn(loop.executor(), turn_driver::run_turn(record));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return gate->entered.load(); }));
  // The turn's loop still serves while the sink waits, and the turn goes on to ask the model. (Its
  // session is read by nobody else meanwhile: the turn commits its answer on the blocking pool.)
  EXPECT_TRUE(dovek_testing::block_on_value(runtime.executor(), dovek_async::call(loop, [] { return true; })));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return gateway.request_count() >= 1; }))
      << "the turn waited for its output";
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(contents(out), "");
  opener.open();
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(contents(out), "Done.\n");
  EXPECT_FALSE(gate->on_a_loop);
}

}  // namespace
}  // namespace velmora::cmd::turn_driver
