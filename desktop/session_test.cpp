#include "desktop/session.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/thread.h"
#include "desktop/engine_testing.h"
#include "desktop/factory.h"
#include "desktop/services.h"
#include "dovek-toolchain/fixture_testing.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/registry.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_desktop::session {
namespace {

namespace fsys = std::filesystem;
namespace json = dovek_formats::json;
using dovek_toolchain::testing_fixture::block;
using dovek_tools::approval::ApprovalDecision;
using dovek_tools::approval::ApprovalPrompter;
using dovek_tools::approval::ApprovalRequest;

// A person who answers as told; `leave` makes the prompter unavailable with a new revision.
class Person final : public ApprovalPrompter {
 public:
  explicit Person(ApprovalDecision answer) : answer_(answer) {}
  uint64_t consent_revision() const override { return revision_.load(); }
  bool asks_a_person() const override { return present_.load(); }
  dovek_async::Async<void> wait_until_unavailable() const override {
    std::lock_guard lock(mu_);
    return gone_.cancelled();
  }
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest request, CancelToken) const override {
    ++asks;
    last_tool = request.tool();
    last_preview = request.args_preview();
    co_return answer_;
  }
  void leave() {
    ++revision_;
    present_ = false;
    std::lock_guard lock(mu_);
    gone_.cancel();
  }
  void come_back() {
    std::lock_guard lock(mu_);
    gone_ = CancelToken();
    present_ = true;
  }
  mutable std::atomic<int> asks{0};
  mutable std::string last_tool, last_preview;

 private:
  ApprovalDecision answer_;
  std::atomic<uint64_t> revision_{1};
  std::atomic<bool> present_{true};
  mutable std::mutex mu_;
  CancelToken gone_;
};

class SessionTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (!engine_fixture::system_node()) GTEST_SKIP() << "no node on this machine";
    engine_fixture::write_engine(engine());
    fsys::create_directories(project());
    std::ofstream(project() / "log-calls") << "";
  }
  fsys::path engine() const { return state_root() / "desktop-engine"; }
  fsys::path project() const { return state_root() / "project"; }

  std::shared_ptr<DesktopServices> services(std::shared_ptr<const ApprovalPrompter> approvals,
                                            std::optional<fsys::path> engine_dir = std::nullopt) {
    fsys::path dir = engine_dir.value_or(engine());
    return std::make_shared<DesktopServices>(
        DesktopServices::Parts{.root = state_root(),
                               .approvals = std::move(approvals),
                               .blocking = std::make_shared<const dovek_async::Executor>(rt.blocking_executor()),
                               .engine = [dir]() -> std::expected<fsys::path, DesktopError> { return dir; }});
  }

  // One call of tool `name` through the tool object the registry would build.
  mirel_core::tool::CallResult call(const std::shared_ptr<DesktopServices>& s, std::string name, std::string args,
                                    std::string call_id = "call-1", CancelToken cancel = {}) {
    dovek_tools::registry::ToolContext ctx;
    ctx.workspace_root = project();
    ctx.cancel = cancel;
    dovek_tools::registry::ToolCallArtifacts artifacts(std::move(call_id));
    auto defs = factory::definitions().value();
    const auto& def = name == "js" ? defs[0] : defs[1];
    auto tool = factory::build_tool(s, def, ctx, artifacts);
    return block(rt, tool->call(std::move(args)));
  }
  std::string text(const mirel_core::tool::CallResult& r) { return r ? *r : r.error().to_string(); }

  std::vector<json::Value> calls_seen() {
    std::vector<json::Value> out;
    std::ifstream in(project() / "repl-calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    return out;
  }
  size_t session_dirs() {
    size_t n = 0;
    if (!fsys::exists(state_root() / "repl-scratch")) return 0;
    for (const auto& e : fsys::directory_iterator(state_root() / "repl-scratch"))
      n += e.path().filename().native().starts_with("session-");
    return n;
  }

  dovek_async::Runtime rt{2, 2};
};

TEST_F(SessionTest, JsRunsInOneApprovedKernelUntilItIsDropped) {
  auto person = std::make_shared<Person>(ApprovalDecision::Approve);
  auto s = services(person);
  EXPECT_EQ(text(call(s, "js", R"({"code":"globalThis.x = 40; x + 2"})")), "42");
  EXPECT_EQ(person->asks.load(), 1);
  EXPECT_EQ(person->last_tool, "js");
  EXPECT_NE(person->last_preview.find(kApprovalDescription), std::string::npos) << person->last_preview;
  EXPECT_EQ(s->status(), ComputerStatus::Kind::Running);
  EXPECT_EQ(session_dirs(), 1u);
  // Reused without asking: the bindings are still there.
  EXPECT_EQ(text(call(s, "js", R"({"code":"x"})")), "40");
  EXPECT_EQ(text(call(s, "js_reset", "{}")), "reset");
  EXPECT_EQ(text(call(s, "js", R"({"code":"typeof x"})")), "undefined");
  EXPECT_EQ(person->asks.load(), 1);
  // Only the call that opened the kernel gets the start-up time-out.
  auto seen = calls_seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].find("args")->find("timeout_ms")->as_u64(), 120000u);
  EXPECT_FALSE(seen[1].find("args")->find("timeout_ms"));
  EXPECT_TRUE(fsys::exists(state_root() / "logs/mcp/computer-use.log"));
  // The server's failure keeps the kernel; its text is the runtime's.
  EXPECT_EQ(text(call(s, "js", R"j({"code":"({error: 'no such app'})"})j")),
            "ToolCallError: Computer-use runtime: no such app");
  EXPECT_EQ(text(call(s, "js", "{\"code\":\"1\"} x")).rfind("JsonError: ", 0), 0u);
  EXPECT_EQ(person->asks.load(), 1);

  auto client =
      std::get<ComputerReport::Open>(s->report().read([](const ComputerReport& r) { return r.value; })).client;
  s.reset();
  EXPECT_TRUE(client.expired());
  EXPECT_EQ(session_dirs(), 0u);
}

TEST_F(SessionTest, ADeniedApprovalStartsNothing) {
  auto person = std::make_shared<Person>(ApprovalDecision::Deny);
  auto s = services(person);
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")), "ToolCallError: Computer-use approval denied or withdrawn");
  EXPECT_EQ(person->asks.load(), 1);
  EXPECT_FALSE(fsys::exists(state_root() / "repl-scratch"));
  EXPECT_EQ(s->status(), ComputerStatus::Kind::Stopped);
  // Filling a login never asks and never starts a server.
  auto fill = block(rt, session::call(s, std::string(kFillTool), json::Value(json::Object{}), {}, project().native()));
  EXPECT_EQ(fill ? std::string("result") : fill.error().message(),
            "Computer-use session stopped. Observe current state before retrying an action.");
  EXPECT_EQ(person->asks.load(), 1);
}

TEST_F(SessionTest, WithdrawnConsentStopsTheKernelAndTheNextCallAsksAgain) {
  auto person = std::make_shared<Person>(ApprovalDecision::Approve);
  auto s = services(person);
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")), "1");
  person->leave();
  EXPECT_TRUE(dovek_testing::wait_until([&] { return s->status() == ComputerStatus::Kind::Stopped; }));
  // Nobody there: the call is refused at once.
  EXPECT_EQ(text(call(s, "js", R"({"code":"2"})")), "ToolCallError: Computer-use approval denied or withdrawn");
  person->come_back();
  EXPECT_EQ(text(call(s, "js", R"({"code":"2"})")), "2");
  EXPECT_EQ(person->asks.load(), 2);
}

TEST_F(SessionTest, CancellingARunningCallStopsTheServer) {
  auto person = std::make_shared<Person>(ApprovalDecision::Approve);
  auto s = services(person);
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")), "1");
  CancelToken cancel;
  auto canceller = rt.spawn_thread("cancel", [cancel](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  EXPECT_EQ(text(call(s, "js", R"j({"code":"({hang: true})"})j", "call-2", cancel)),
            "ToolCallError: Computer-use session stopped. Observe current state before retrying an action.");
  EXPECT_EQ(s->status(), ComputerStatus::Kind::Stopped);
  EXPECT_EQ(session_dirs(), 0u);
  EXPECT_EQ(text(call(s, "js", R"({"code":"3"})")), "3");
  EXPECT_EQ(person->asks.load(), 2);
}

// A server that never answers its start-up handshake: cancelling the call discards the start,
// stops the server and removes the session directory; the next call asks again.
TEST_F(SessionTest, CancellingAStartThatNeverAnswersStopsTheServer) {
  const std::string dist = fsys::path(kReplEntry).parent_path().native();
  engine_fixture::write_engine(engine(), {.extra_modules = {{dist + "/start-hangs", ""}}, .catalog = {}});
  auto person = std::make_shared<Person>(ApprovalDecision::Approve);
  auto s = services(person);
  const fsys::path started = project() / "repl-started";
  CancelToken cancel;
  auto canceller = rt.spawn_thread("cancel", [cancel, started](std::stop_token stop) {
    while (!stop.stop_requested() && !fsys::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})", "call-1", cancel)),
            "ToolCallError: Computer-use session stopped. Observe current state before retrying an action.");
  const pid_t server = std::stoi(dovek_testing::read_file(started));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return ::kill(server, 0) != 0; })) << "server " << server << " runs on";
  EXPECT_EQ(session_dirs(), 0u);
  EXPECT_EQ(s->status(), ComputerStatus::Kind::Stopped);
  engine_fixture::write_engine(engine());
  EXPECT_EQ(text(call(s, "js", R"({"code":"2"})")), "2");
  EXPECT_EQ(person->asks.load(), 2);
}

// A server that dies before it answers its start-up handshake fails the start as a handshake
// failure and leaves no session directory.
TEST_F(SessionTest, AServerThatDiesAtStartFailsItsHandshake) {
  const std::string dist = fsys::path(kReplEntry).parent_path().native();
  engine_fixture::write_engine(engine(), {.extra_modules = {{dist + "/start-exits", ""}}, .catalog = {}});
  auto s = services(std::make_shared<Person>(ApprovalDecision::Approve));
  auto r = call(s, "js", R"({"code":"1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("ToolCallError: MCP server 'computer-use' handshake failed: ", 0), 0u)
      << r.error().to_string();
  auto reason = s->report().read([](const ComputerReport& r) { return std::string(status(r).reason); });
  EXPECT_EQ(reason, kReportHandshake);
  EXPECT_EQ(session_dirs(), 0u);
}

TEST_F(SessionTest, AServerThatDiesInACallIsDroppedAndTheNextCallStartsAnother) {
  auto person = std::make_shared<Person>(ApprovalDecision::Approve);
  auto s = services(person);
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")), "1");
  // The managed call's own failure, the server's process gone with its kernel.
  const std::string died = text(call(s, "js", R"j({"code":"process.exit(7)"})j"));
  EXPECT_TRUE(died.starts_with("ToolCallError: Managed MCP call to 'computer-use'/'js' interrupted: ")) << died;
  EXPECT_TRUE(died.ends_with("; delivery may be partial or unknown, do not automatically retry")) << died;
  EXPECT_EQ(s->status(), ComputerStatus::Kind::Stopped);
  EXPECT_EQ(session_dirs(), 0u);
  EXPECT_EQ(text(call(s, "js", R"({"code":"2"})")), "2");
  EXPECT_EQ(person->asks.load(), 2);
}

TEST_F(SessionTest, AnUnexpectedCatalogFailsTheStartAndRemovesItsDirectory) {
  for (const char* catalog :
       {R"(["fill_saved_login","js","js_reset","extra"])", R"(["fill_saved_login","js","other"])"}) {
    engine_fixture::write_engine(engine(), {.extra_modules = {}, .catalog = catalog});
    auto s = services(std::make_shared<Person>(ApprovalDecision::Approve));
    EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")),
              "ToolCallError: installed computer-use server returned an unexpected tool catalog")
        << catalog;
    auto reason = s->report().read([](const ComputerReport& r) { return std::string(status(r).reason); });
    EXPECT_EQ(reason, kReportCatalog);
    EXPECT_EQ(session_dirs(), 0u);
  }
}

TEST_F(SessionTest, WithoutAnEngineAnApprovedCallFailsToPrepare) {
  auto s = services(std::make_shared<Person>(ApprovalDecision::Approve), state_root() / "missing-engine");
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")), "ToolCallError: No such file or directory (os error 2)");
  EXPECT_EQ(s->status(), ComputerStatus::Kind::Failed);
  auto reason = s->report().read([](const ComputerReport& r) { return std::string(status(r).reason); });
  EXPECT_EQ(reason, "The bundled REPL could not be prepared. Check the installation.");
}

TEST_F(SessionTest, AStartThatCannotPrepareTellsWhyAndLeavesNoSessionDirectory) {
  using Locate = std::function<std::expected<fsys::path, DesktopError>()>;
  struct Case {
    const char* label;
    fsys::path root;
    Locate engine;
    const char* error;
  };
  const fsys::path odd = state_root() / "root-\xff";
  const Case cases[] = {
      {"non-UTF-8 state root", odd, [this]() -> std::expected<fsys::path, DesktopError> { return engine(); },
       "ToolCallError: Computer-use runtime: non-UTF-8 computer runtime path"},
      {"the blocking job fails", state_root(),
       []() -> std::expected<fsys::path, DesktopError> { throw std::runtime_error("engine lookup failed"); },
       "ToolCallError: Computer-use runtime: engine lookup failed"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<DesktopServices>(
        DesktopServices::Parts{.root = c.root,
                               .approvals = std::make_shared<Person>(ApprovalDecision::Approve),
                               .blocking = std::make_shared<const dovek_async::Executor>(rt.blocking_executor()),
                               .engine = c.engine});
    EXPECT_EQ(text(call(s, "js", R"({"code":"1"})")), c.error) << c.label;
    auto reason = s->report().read([](const ComputerReport& r) { return std::string(status(r).reason); });
    EXPECT_EQ(reason, kReportPrepare) << c.label;
    const fsys::path scratch = c.root / "repl-scratch";
    if (fsys::exists(scratch)) {
      EXPECT_TRUE(fsys::is_empty(scratch)) << c.label;
    }
  }
}

TEST_F(SessionTest, AnUnattendedLocalRunOpensUnaskedARemoteCallerIsAsked) {
  using dovek_tools::approval::UnattendedPrompter;
  auto person = std::make_shared<Person>(ApprovalDecision::Approve);
  auto local = services(UnattendedPrompter::resolve(/*unattended=*/true, person, UnattendedPrompter::Caller::Local));
  EXPECT_EQ(text(call(local, "js", R"({"code":"1"})")), "1");
  EXPECT_EQ(person->asks.load(), 0);
  local.reset();
  auto remote = services(UnattendedPrompter::resolve(/*unattended=*/true, person, UnattendedPrompter::Caller::Remote));
  EXPECT_EQ(text(call(remote, "js", R"({"code":"1"})")), "1");
  EXPECT_EQ(person->asks.load(), 1);
}

TEST_F(SessionTest, CapturesTheLoginAJsResultAsksFor) {
  auto s = services(std::make_shared<Person>(ApprovalDecision::Approve));
  EXPECT_EQ(
      text(call(
          s, "js",
          R"j({"code":"({login: {origin: 'https://bank.example', document: '6f9619ff-8b86-d011-b42d-00c04fc964ff'}})"})j",
          "call-login")),
      "login requested");
  auto captured = s->login_request("call-login");
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->origin, "https://bank.example");
  auto filled = block(rt, session::call(s, std::string(kFillTool),
                                        json::parse(R"({"document":"d","credentialId":"c","revision":"1"})").value(),
                                        {}, project().native()));
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_NE(filled->dump().find("filledFields"), std::string::npos);
  // The next call forgets it.
  EXPECT_EQ(text(call(s, "js", R"({"code":"1"})", "call-next")), "1");
  EXPECT_FALSE(s->pending_login());
}

TEST(ServerLaunchTest, CommandEnvironmentAndDeadlines) {
  auto env = dovek_env::Environment::from_entries({"PATH=/usr/bin", "HOME=/h"});
  auto cfg = server_config("/e", "/s/entry.js", env, 4242).value();
  const auto& stdio = std::get<dovek_config::mcp::ResolvedMcpTransport::Stdio>(cfg.transport.value);
  EXPECT_EQ(stdio.command, "/e/node");
  ASSERT_EQ(stdio.args.size(), 4u);
  EXPECT_EQ(stdio.args[0], "-e");
  EXPECT_EQ(stdio.args[1], kServerWrapper);
  EXPECT_EQ(stdio.args[2], "/s/entry.js");
  EXPECT_EQ(stdio.args[3], "4242");
  EXPECT_EQ(stdio.env, (dovek_config::mcp::StringMap{{"ZIDO_CUA_SDK_NATIVE_DIR", "/e"}}));
  EXPECT_EQ(cfg.startup_timeout_sec, 15u);
  EXPECT_EQ(cfg.tool_timeout_sec, 615u);
  auto display =
      dovek_env::Environment::from_entries({"DISPLAY=:1", "XAUTHORITY=/x\xff", "DBUS_SESSION_BUS_ADDRESS=u"});
  EXPECT_EQ(
      std::get<dovek_config::mcp::ResolvedMcpTransport::Stdio>(server_config("/e", "/s", display, 1)->transport.value)
          .env,
      (dovek_config::mcp::StringMap{
          {"DBUS_SESSION_BUS_ADDRESS", "u"}, {"DISPLAY", ":1"}, {"ZIDO_CUA_SDK_NATIVE_DIR", "/e"}}));
  EXPECT_EQ(server_config(fsys::path("/e\xff"), "/s", env, 1).error().message(),
            "Computer-use runtime: non-UTF-8 computer runtime path");

  using std::chrono::milliseconds;
  struct Case {
    const char* args;
    milliseconds deadline;
  };
  const Case cases[] = {
      {R"({"timeout_ms":600000})", milliseconds(610000)}, {R"({"timeout_ms":1})", milliseconds(10001)},
      {R"({"timeout_ms":900000})", milliseconds(610000)}, {R"({"timeout_ms":-5})", milliseconds(40000)},
      {R"({"timeout_ms":1.5})", milliseconds(40000)},     {R"({"timeout_ms":"9"})", milliseconds(40000)},
      {R"({"code":"x"})", milliseconds(40000)},           {R"([1])", milliseconds(40000)},
  };
  for (const auto& c : cases) EXPECT_EQ(deadline_for(json::parse(c.args).value()), c.deadline) << c.args;
}

}  // namespace
}  // namespace dovek_desktop::session
