#include "dovek-cli/cmd/turn_driver.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turn_events.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/session_title.h"
#include "execution-contracts/dispatch.h"
#include "session-store/overlay.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace velmora::cmd::turn_driver {
namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
using dovek_async::Async;
using dovek_core::session::ChatSession;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_formats::json::Value;
using dovek_runtime::Error;
using dovek_runtime::credentials::AccessCredential;
using dovek_testing::GatewayReply;

constexpr std::string_view kAccount = "https://issuer.test\nuser-1";

// "tok-<n>" for the account; with `hang`, requests wait until they are abandoned.
class Credentials : public dovek_runtime::credentials::CredentialProvider {
 public:
  Async<std::expected<AccessCredential, Error>> credential(std::optional<std::string>) const override {
    size_t n = ++count;
    asked->notify_all();
    if (hang) {
      std::function<bool()> never = [] { return false; };
      auto op = dovek_async::wait_until(std::make_shared<dovek_async::Waiters>(), std::move(never));
      co_await std::move(op);
    }
    co_return AccessCredential::create("tok-" + std::to_string(n), std::string(kAccount));
  }
  Async<std::expected<void, Error>> drain() const override { co_return std::expected<void, Error>(); }
  std::optional<std::string> signed_in_account() const override { return std::string(kAccount); }

  bool hang = false;
  mutable std::atomic<size_t> count{0};
  std::shared_ptr<dovek_async::Waiters> asked = std::make_shared<dovek_async::Waiters>();
};

class NoTools : public dispatch::ToolDispatch {
 public:
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return true; }
  bool is_read_only_call(std::string_view, const Value&) const override { return true; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return false; }
  dispatch::ToolSurface tool_surface(std::string_view) const override { return dispatch::kOrdinarySurface; }
  Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                                                      CancelToken) const override {
    co_return dovek_execution_contracts::outcome::ApprovalDecision::Approve;
  }
  Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view, std::string_view, Value, CancelToken,
      dovek_execution_contracts::progress::ToolChunkTx) const override {
    co_return dovek_execution_contracts::outcome::ToolOutcome::ok("");
  }
};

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
  std::shared_ptr<Credentials> creds = std::make_shared<Credentials>();
  ChatSession session = ChatSession::create(dovek_config::Config::default_config(), "token-0").value();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  size_t sinks_made = 0;
  TurnRecord record;

  TurnDriverTest() {
    options.runtime = &runtime;
    options.open_sleep = [](std::chrono::milliseconds) {};
    options.retry_wait = [](std::chrono::milliseconds) { return false; };
    session.provider_base_url = gateway.base_url();
    session.model_context_windows[dovek_core::session::capacity::capacity_key(session)] = 200'000;
    record.session = &session;
    record.input = dovek_core::session::UserInput::text_only("fix the parser");
    record.credentials = creds;
    record.account = std::string(kAccount);
    record.dispatch = std::make_shared<NoTools>();
    record.options = &options;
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
  std::expected<void, Error> run() {
    return dovek_async::spawn(runtime.executor(), turn_driver::run_turn(record)).wait();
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
  EXPECT_EQ(creds->count.load(), 2u);
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(contents(out), "\n");
}

TEST_F(TurnDriverTest, InterruptWhileWaitingForTheCredentialIsNotAnError) {
  creds->hang = true;
  auto task = dovek_async::spawn(runtime.executor(), turn_driver::run_turn(record));
  std::function<bool()> asked = [c = creds] { return c->count.load() > 0; };
  dovek_async::block_on(runtime.executor(), dovek_async::wait_until(creds->asked, std::move(asked)));
  record.cancelled->store(true);
  record.cancel.cancel();
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(contents(out), "\n");
  EXPECT_EQ(contents(err), "(cancelled)\n");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
  EXPECT_EQ(session.jwt, "token-0");
}

TEST_F(TurnDriverTest, FirstMessageOfASavedSessionIsTitledBeforeTheTurnReturns) {
  auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
  session.writer = dovek_session_store::writer::SessionWriter::create_for_model_target(paths, session.provider_name,
                                                                                       session.model, home())
                       .value();
  record.title = std::make_shared<dovek_runtime::session_title::SessionTitle>();
  // The title request and the turn race to the gateway: both get an answer that serves as either.
  gateway.push_chat(answer(R"({\"title\":\"Parser fix\"})"));
  gateway.push_chat(answer(R"({\"title\":\"Parser fix\"})"));
  ASSERT_TRUE(run());
  EXPECT_EQ(dovek_session_store::overlay::read_overlay(session.writer->path())->title, "Parser fix");
}

}  // namespace
}  // namespace velmora::cmd::turn_driver
