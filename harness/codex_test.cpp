/*
 * Drives Codex against a scripted fake agent and checks both the requests it sends and the state
 * it keeps. A scenario is a list of steps that read or match a request and write a reply, so
 * request ids and their order are part of what is tested. Fixture supplies the runtime, the fake
 * agents and the launch; the tests then cover opening and resuming, permission changes, replies,
 * the order of overlapping operations and the paging of history. After a run, failures() tells
 * whether the script was followed.
 */
#include "harness/codex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::agent_testing::FakeAgents;
using dovek_harness::codex::Codex;
using dovek_harness::permissions::PermissionMode;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;

// Initialize takes request id 1 and the initialized notification takes none, so the request that
// opens the thread has id 2 in the scenarios that start with this. The expect step lists only part
// of a request, while exact lists the whole message.
constexpr const char* kHandshake =
    "expect {\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"velmora_dovek\"}}}\n"
    "write {\"id\":1,\"result\":{}}\n"
    "exact {\"method\":\"initialized\",\"params\":{}}\n";

// The settings a thread reports for Ask.
constexpr const char* kAskReply =
    "\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"readOnly\"}";
// The settings as sent for Ask. The sandbox is spelled differently in each direction: "read-only"
// as a plain string here, {"type":"readOnly"} in the reply above.
constexpr const char* kAskParams =
    "\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"config\":{\"sandbox_workspace_write.network_"
    "access\":true},\"sandbox\":\"read-only\"";

// The base class is built before the members here, so agents already exists when work is
// initialized from it.
struct Fixture : dovek_harness::agent_testing::AgentsFixture {
  std::string work = agents.work().string();

  [[nodiscard]] std::expected<std::shared_ptr<Codex>, Error> open(std::optional<std::string> thread,
                                                                  std::optional<std::string> model = std::nullopt,
                                                                  PermissionMode mode = PermissionMode::Ask,
                                                                  dovek_env::Environment env = {}) {
    // An environment without variables means the fake agents' own. A test that wants no codex
    // found must therefore pass at least one variable, such as a PATH that leads nowhere.
    if (env.variables().empty()) env = agents.env();
    return run(Codex::launch(rt.executor(), env, agents.work(), std::move(thread), std::move(model), mode, "9.9"));
  }
  std::string failures() const { return AgentsFixture::failures("codex"); }
  bool stopped() const { return AgentsFixture::stopped("codex"); }
};

// Follows one thread through its life on a single process: open, go back to before a turn, change
// the permission mode, answer four requests and shut down.
TEST(CodexThread, OpensRewindsReopensAndAnswers) {
  Fixture f;
  // Auto differs from Ask in two settings: the reviewer is auto_review and the sandbox is
  // workspace-write. The approval policy stays on-request.
  const std::string auto_params =
      "\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"auto_review\",\"config\":{\"sandbox_workspace_write."
      "network_access\":true},\"sandbox\":\"workspace-write\"";
  // Request ids run on across operations: start 2, revert 3, then clean 4, unsubscribe 5 and
  // resume 6 for the one mode change. The resume names model gpt-x although none was asked for at
  // opening; it comes from the reply to id 2. The ids 17, r-1, 8 and 5 at the end are of requests
  // the agent would have made, so a second 5 is no clash.
  f.agents.scenario(
      "codex",
      std::string(kHandshake) + "exact {\"id\":2,\"method\":\"thread/start\",\"params\":{" + kAskParams +
          ",\"cwd\":\"" + f.work + "\"}}\n" + "write {\"id\":2,\"result\":{" + kAskReply +
          ",\"model\":\"gpt-x\",\"thread\":{\"id\":\"T1\",\"historyMode\":\"paginated\"}}}\n"
          "exact {\"id\":3,\"method\":\"thread/revert\",\"params\":{\"beforeTurnId\":\"turn-2\",\"threadId\":\"T1\"}}\n"
          "write {\"id\":3,\"result\":{\"thread\":{\"id\":\"T1\"}}}\n"
          "exact {\"id\":4,\"method\":\"thread/backgroundTerminals/clean\",\"params\":{\"threadId\":\"T1\"}}\n"
          "write {\"id\":4,\"result\":{}}\n"
          "exact {\"id\":5,\"method\":\"thread/unsubscribe\",\"params\":{\"threadId\":\"T1\"}}\n"
          "write {\"id\":5,\"result\":{\"status\":\"unsubscribed\"}}\n"
          "exact {\"id\":6,\"method\":\"thread/resume\",\"params\":{" +
          auto_params + ",\"cwd\":\"" + f.work +
          "\",\"excludeTurns\":true,\"model\":\"gpt-x\",\"threadId\":\"T1\"}}\n"
          "write {\"id\":6,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"auto_review\","
          "\"sandbox\":{\"type\":\"workspaceWrite\",\"networkAccess\":true},\"model\":\"gpt-x\",\"thread\":{\"id\":"
          "\"T1\"}}}\n"
          "exact {\"id\":17,\"result\":{\"decision\":\"accept\"}}\n"
          "exact {\"id\":\"r-1\",\"result\":{\"decision\":\"cancel\"}}\n"
          "exact {\"id\":8,\"result\":{\"answers\":{\"a\":{\"answers\":[\"x\"]},\"b\":{\"answers\":[\"y\",\"z\"]}}}}\n"
          "exact {\"error\":{\"code\":-32601,\"message\":\"This interaction is not supported by Dovek\"},\"id\":5}\n"
          "write {\"method\":\"done\"}\n");
  auto opened = f.open(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text() << " " << f.failures();
  Codex& codex = **opened;
  EXPECT_EQ(codex.thread_id(), "T1");
  EXPECT_EQ(codex.model(), "gpt-x");
  // The reply to thread/start names a model but no effort, and the missing value stays empty.
  EXPECT_EQ(codex.effort(), std::nullopt);
  EXPECT_TRUE(codex.history_paginated());
  EXPECT_EQ(codex.permission(), PermissionMode::Ask);
  auto reverted = f.run(codex.revert("turn-2"));
  ASSERT_TRUE(reverted) << reverted.error().text() << " " << f.failures();
  // The new mode is only taken once the resumed thread reports matching settings, here auto_review
  // and a workspaceWrite sandbox with network access.
  auto changed = f.run(codex.set_permission_mode(PermissionMode::Auto));
  ASSERT_TRUE(changed) << changed.error().text() << " " << f.failures();
  EXPECT_EQ(codex.permission(), PermissionMode::Auto);
  // Approval maps true to "accept" and false to "cancel". The id goes back in the form it came in,
  // 17 as a number and "r-1" as a string.
  ASSERT_TRUE(f.run(codex.approve(Json(17), true)));
  ASSERT_TRUE(f.run(codex.approve(Json("r-1"), false)));
  ASSERT_TRUE(f.run(codex.answer(Json(8), {{"b", {"y", "z"}}, {"a", {"x"}}})));
  ASSERT_TRUE(f.run(codex.respond(Json(5))));
  // The script writes this frame only after its last exact step, so receiving it shows that the
  // four replies have been read. Without the wait, failures() could be looked at too early.
  auto done = f.run(codex.rpc().next_event());
  ASSERT_TRUE(done && done->has_value()) << f.failures();
  // The lambda captures nothing and takes codex as a parameter, so the coroutine depends on codex
  // itself and not on the temporary lambda object.
  f.run([](const Codex& c) -> dovek_async::Async<int> {
    co_await c.rpc().shutdown();
    co_return 0;
  }(codex));
  EXPECT_EQ(f.failures(), "");
  EXPECT_TRUE(f.stopped());
}

// Goes through the ways an opening can end. An error must also stop the process, because the
// caller gets no Codex through which to shut it down.
TEST(CodexThread, ResumingSendsTheThreadAndAFailedOpeningStopsCodex) {
  const std::string busy = "thread T already has an active writer";
  const struct {
    const char* name;
    // Set, it makes open resume that thread; empty, it starts a new one. The two send different
    // requests, so the scenario below is chosen by the same field.
    std::optional<std::string> thread;
    std::string reply;
    std::optional<Error> error;
  } cases[] = {
      {"resumed", "T", std::string("{") + kAskReply + ",\"model\":\"m\",\"thread\":{\"id\":\"T\"}}", std::nullopt},
      {"another thread", "T", std::string("{") + kAskReply + ",\"model\":\"m\",\"thread\":{\"id\":\"U\"}}",
       Error(Kind::InvalidFrame)},
      {"no model", std::nullopt, std::string("{") + kAskReply + ",\"thread\":{\"id\":\"T\"}}",
       Error(Kind::InvalidFrame)},
      {"settings not taken", std::nullopt,
       "{\"approvalPolicy\":\"never\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"readOnly\"},\"model\":"
       "\"m\","
       "\"thread\":{\"id\":\"T\"}}",
       Error(Kind::PermissionNotApplied)},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A resume carries excludeTurns and the threadId on top of what a start sends. Both name the
    // model "m", since open is given one here.
    std::string opening = c.thread ? "exact {\"id\":2,\"method\":\"thread/resume\",\"params\":{" +
                                         std::string(kAskParams) + ",\"cwd\":\"" + f.work +
                                         "\",\"excludeTurns\":true,\"model\":\"m\",\"threadId\":\"T\"}}\n"
                                   : "exact {\"id\":2,\"method\":\"thread/start\",\"params\":{" +
                                         std::string(kAskParams) + ",\"cwd\":\"" + f.work + "\",\"model\":\"m\"}}\n";
    f.agents.scenario("codex", std::string(kHandshake) + opening + "write {\"id\":2,\"result\":" + c.reply + "}\n");
    auto opened = f.open(c.thread, "m");
    if (c.error) {
      ASSERT_FALSE(opened) << c.name;
      // The kinds differ by cause: a reply with another thread id or without a model is
      // InvalidFrame, while a well-formed reply with policy "never" instead of "on-request" is
      // PermissionNotApplied.
      EXPECT_EQ(opened.error(), *c.error) << c.name;
      EXPECT_TRUE(f.stopped()) << c.name;
    } else {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().text() << " " << f.failures();
      // The reply has no historyMode, and that counts as not paginated.
      EXPECT_FALSE((*opened)->history_paginated());
    }
    EXPECT_EQ(f.failures(), "") << c.name;
  }
  Fixture busy_thread;
  // Here the agent itself refuses the resume with an error reply. It must come out as
  // CodexThreadBusy, so that a thread in use elsewhere can be told from other failures.
  busy_thread.agents.scenario(
      "codex",
      std::string(kHandshake) + "read\nwrite {\"id\":2,\"error\":{\"code\":-32600,\"message\":\"" + busy + "\"}}\n");
  auto refused = busy_thread.open("T");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::CodexThreadBusy);
  EXPECT_TRUE(busy_thread.stopped());

  // No scenario is needed: codex is not found on this PATH, and the error must tell the user what
  // to install.
  Fixture missing;
  auto nothing = missing.open(std::nullopt, std::nullopt, PermissionMode::Ask,
                              dovek_env::Environment({{"PATH", "/nonexistent"}}, std::nullopt));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "Install Codex CLI and make codex available on PATH");
}

// A mode change sends clean (3), unsubscribe (4) and resume (5). The rows break it at step 4 and
// at step 5.
TEST(CodexThread, AModeChangeCodexDoesNotShowLeavesTheOldMode) {
  const struct {
    const char* name;
    // In the first row the unsubscribe reply still says "subscribed", so no resume is scripted. In
    // the second the resume succeeds but reports model "other" where the thread was opened with
    // "m".
    std::string after_clean;
  } cases[] = {
      {"not unsubscribed", "read\nwrite {\"id\":4,\"result\":{\"status\":\"subscribed\"}}\n"},
      {"another model",
       "read\nwrite {\"id\":4,\"result\":{\"status\":\"unsubscribed\"}}\nread\nwrite "
       "{\"id\":5,\"result\":{\"approvalPolicy\":"
       "\"never\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"dangerFullAccess\"},\"model\":\"other\","
       "\"thread\":"
       "{\"id\":\"T\"}}}\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.agents.scenario("codex",
                      std::string(kHandshake) + "read\nwrite {\"id\":2,\"result\":{" + kAskReply +
                          ",\"model\":\"m\",\"thread\":{\"id\":\"T\"}}}\nread\nwrite {\"id\":3,\"result\":{}}\n" +
                          c.after_clean + "drain\n");
    auto opened = f.open(std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    auto changed = f.run((*opened)->set_permission_mode(PermissionMode::FullAccess));
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error().kind(), Kind::PermissionNotApplied) << c.name;
    // The mode is still the one from opening, so a failed change never shows as FullAccess to the
    // caller.
    EXPECT_EQ((*opened)->permission(), PermissionMode::Ask) << c.name;
  }
}

// Operations that share the thread's line (permission changes, turn starts, interrupts) run one
// at a time in the order they asked, each with all of its requests: a turn start asked for while
// the mode changes goes out after the resume, and one cancelled while it waits sends nothing.
TEST(CodexThread, OperationsTakeTheirTurnsInTheOrderTheyAsked) {
  Fixture f;
  // The mode change owns ids 3 to 5, the first turn start 6, the interrupt 7 and 8 with its clean,
  // and the revert 9. If the dropped turn start were sent, it would take id 7 and the exact
  // interrupt step would fail. The await step holds back the reply to id 3 until the test creates
  // a file, which keeps the mode change at the head of the line.
  f.agents.scenario(
      "codex",
      std::string(kHandshake) + "read\nwrite {\"id\":2,\"result\":{" + kAskReply +
          ",\"model\":\"m\",\"thread\":{\"id\":\"T\"}}}\n"
          "exact {\"id\":3,\"method\":\"thread/backgroundTerminals/clean\",\"params\":{\"threadId\":\"T\"}}\n"
          "await dropped\n"
          "write {\"id\":3,\"result\":{}}\n"
          "exact {\"id\":4,\"method\":\"thread/unsubscribe\",\"params\":{\"threadId\":\"T\"}}\n"
          "write {\"id\":4,\"result\":{\"status\":\"unsubscribed\"}}\n"
          "expect {\"id\":5,\"method\":\"thread/resume\",\"params\":{\"threadId\":\"T\"}}\n"
          "write {\"id\":5,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"auto_review\","
          "\"sandbox\":{\"type\":\"workspaceWrite\",\"networkAccess\":true},\"model\":\"m\",\"thread\":{\"id\":"
          "\"T\"}}}\n"
          "expect "
          "{\"id\":6,\"method\":\"turn/start\",\"params\":{\"input\":[{\"text\":\"first\",\"type\":\"text\"}]}}\n"
          "write {\"id\":6,\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
          "exact {\"id\":7,\"method\":\"turn/interrupt\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\"}}\n"
          "write {\"id\":7,\"result\":{}}\n"
          "exact {\"id\":8,\"method\":\"thread/backgroundTerminals/clean\",\"params\":{\"threadId\":\"T\"}}\n"
          "write {\"id\":8,\"result\":{}}\n"
          "exact {\"id\":9,\"method\":\"thread/revert\",\"params\":{\"beforeTurnId\":\"turn-1\",\"threadId\":\"T\"}}\n"
          "write {\"id\":9,\"result\":{\"thread\":{\"id\":\"T\"}}}\n"
          "end\n");
  // One loop, the session's, runs the driver and all of its callers.
  const auto ex = f.rt.loop(0).executor();
  auto opened = dovek_testing::block_on_value(
      ex, Codex::launch(ex, f.agents.env(), f.agents.work(), std::nullopt, std::nullopt, PermissionMode::Ask, "9.9"));
  ASSERT_TRUE(opened) << opened.error().text() << " " << f.failures();
  Codex& codex = **opened;
  auto text = [](const char* t) { return *dovek_harness::input::Input::make(t, {}); };
  // The order of these spawns is the order in which the operations ask for the line, and so the
  // order the scenario expects. Moving one changes the ids.
  auto changing = dovek_async::spawn(ex, codex.set_permission_mode(PermissionMode::Auto));
  auto starting = dovek_async::spawn(ex, codex.start_turn(text("first")));
  auto dropped = dovek_async::spawn(ex, codex.start_turn(text("dropped")));
  auto interrupting = dovek_async::spawn(ex, codex.interrupt("turn-1"));
  auto reverting = dovek_async::spawn(ex, codex.revert("turn-1"));
  // Gives the spawned operations time to get in line, so that the abort hits a turn start that is
  // already waiting and not one that has yet to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dropped.abort();
  // Waiting on an aborted task throws. It also makes sure the task is over before the mode change
  // is let go on.
  EXPECT_ANY_THROW(dropped.wait());
  // The mode change's first reply comes only now, with every other operation in line.
  dovek_testing::write_file(f.agents.home() / "codex.scenario.dropped", "");
  auto changed = changing.wait();
  ASSERT_TRUE(changed) << changed.error().text() << " " << f.failures();
  auto started = starting.wait();
  ASSERT_TRUE(started) << started.error().text() << " " << f.failures();
  // The turn id comes from the reply to request 6, which shows that the turn start got its own
  // reply.
  EXPECT_EQ(*started, "turn-1");
  EXPECT_TRUE(interrupting.wait()) << f.failures();
  EXPECT_TRUE(reverting.wait()) << f.failures();
  EXPECT_EQ(codex.permission(), PermissionMode::Auto);
  dovek_async::block_on(ex, codex.rpc().shutdown());
  EXPECT_EQ(f.failures(), "");
}

// Uses a bare Rpc without handshake or thread, so the list requests start at id 1. The cursor loop
// row returns a, b, a: the last cursor differs from the one just before it, so finding the loop
// takes a memory of earlier cursors. The first row shows that an entry without an item is skipped,
// while a match without its turnId is an error.
TEST(CodexHistory, PagesAreWalkedUntilTheTarget) {
  const struct {
    const char* name;
    // True looks for an item through thread/items/list, one entry a page; false looks for a turn
    // through thread/turns/list, 100 a page.
    bool by_item;
    std::string pages;  // the replies to requests 1, 2, ...
    // Three results are kept apart: the id of the turn found, an empty optional when the pages end
    // without a match, and an error for a malformed or looping reply.
    std::expected<std::optional<std::string>, Error> want;
  } cases[] = {
      {"by item on page two", true,
       "read\nwrite "
       "{\"id\":1,\"result\":{\"data\":[{\"turnId\":\"x\"},{\"item\":{\"id\":\"other\"},\"turnId\":\"t0\"}],"
       "\"nextCursor\":\"c1\"}}\n"
       "exact "
       "{\"id\":2,\"method\":\"thread/items/list\",\"params\":{\"cursor\":\"c1\",\"limit\":1,\"threadId\":\"T\"}}\n"
       "write {\"id\":2,\"result\":{\"data\":[{\"item\":{\"id\":\"msg\"},\"turnId\":\"t7\"}]}}\n",
       std::optional<std::string>("t7")},
      {"by turn, not there", false,
       "exact "
       "{\"id\":1,\"method\":\"thread/turns/"
       "list\",\"params\":{\"itemsView\":\"notLoaded\",\"limit\":100,\"threadId\":\"T\"}}\n"
       "write {\"id\":1,\"result\":{\"data\":[{\"id\":\"t1\"}],\"nextCursor\":null}}\n",
       std::optional<std::string>()},
      {"by turn, found", false, "read\nwrite {\"id\":1,\"result\":{\"data\":[{\"id\":\"msg\"}]}}\n",
       std::optional<std::string>("msg")},
      {"a cursor loop", true,
       "read\nwrite {\"id\":1,\"result\":{\"data\":[],\"nextCursor\":\"a\"}}\nread\nwrite "
       "{\"id\":2,\"result\":{\"data\":[],"
       "\"nextCursor\":\"b\"}}\nread\nwrite {\"id\":3,\"result\":{\"data\":[],\"nextCursor\":\"a\"}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
      {"a match without its turn", true, "read\nwrite {\"id\":1,\"result\":{\"data\":[{\"item\":{\"id\":\"msg\"}}]}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
      {"no data", true, "read\nwrite {\"id\":1,\"result\":{\"nextCursor\":\"a\"}}\n",
       std::unexpected(Error(Kind::InvalidFrame))},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.agents.scenario("codex", c.pages);
    std::optional<std::expected<dovek_harness::transport::Rpc, Error>> rpc;
    rpc.emplace(f.run(dovek_harness::transport::Rpc::launch(f.rt.executor(), f.agents.env(), "codex", f.agents.work(),
                                                            {}, dovek_harness::ExternalAgent::Codex)));
    ASSERT_TRUE(*rpc);
    // The target is "msg" in both modes, but by item the answer is the turn that holds it, t7 in
    // the first row, and by turn it is the id itself.
    auto got = f.run(Codex::read_history(**rpc, "T", "msg", c.by_item));
    EXPECT_EQ(got, c.want) << c.name << " " << f.failures();
    // The Rpc is launched by the test and not by a Codex, so the test shuts it down itself before
    // the next row.
    dovek_async::block_on(f.rt.executor(), (*rpc)->shutdown());
  }
}

}  // namespace

}  // namespace dovek_harness
