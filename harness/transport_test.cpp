/*
 * Tests the transport against fake agents that run as real child processes and follow a small
 * script of steps such as expect, write, read and pad. Each test writes a scenario, launches the
 * agent through Rpc and checks both what the callers get and what the driver finds on the event
 * queue. The fake notes what it saw, such as its environment or a failed expectation, and the
 * tests read those notes back. The Harness brings the runtime and the scratch agents and turns
 * each coroutine into a blocking call on the test's thread.
 */
#include "harness/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"
#include "testing/thread_children.h"
#include "testing/wait_until.h"

namespace dovek_harness {

namespace {

using dovek_async::Async;
using dovek_formats::json::Object;
using dovek_harness::Error;
using dovek_harness::ExternalAgent;
using dovek_harness::agent_testing::FakeAgents;
using dovek_harness::transport::Item;
using dovek_harness::transport::Result;
using dovek_harness::transport::Rpc;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
using namespace std::chrono_literals;

// The name serves three ends: the program to launch, the key of its scenario and the key of its
// notes.
const char* program_of(ExternalAgent wire) {
  switch (wire) {
    case ExternalAgent::Codex:
      return "codex";
    case ExternalAgent::Pi:
      return "pi";
    case ExternalAgent::Claude:
      return "claude";
  }
  return "";
}

// An Rpc must be declared after the Harness it comes from, so that the handle is destroyed before
// the runtime whose loops run its tasks.
struct Harness {
  dovek_async::Runtime rt{2};
  FakeAgents agents;

  Rpc launch(ExternalAgent wire, const dovek_env::Environment& env) {
    // The fixed arguments let the environment test check that they reach the agent unchanged and
    // in order.
    auto rpc = run(Rpc::launch(rt.executor(), env, program_of(wire), agents.work(), {"--flag", "x"}, wire));
    EXPECT_TRUE(rpc.has_value()) << rpc.error().text();
    return std::move(*rpc);
  }
  Rpc launch(ExternalAgent wire) { return launch(wire, agents.env()); }

  // Blocks the calling thread until the coroutine is done, so it belongs on the test's thread and
  // not on one of the runtime's loops.
  template <class T>
  T run(Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  Result request(const Rpc& rpc, std::string method, Json params) {
    return run(rpc.request(std::move(method), std::move(params)));
  }
  // Waits without a deadline for a frame, an error or the end of the events.
  std::optional<Item> next(const Rpc& rpc) { return run(rpc.next_event()); }
  void shutdown(const Rpc& rpc) { dovek_async::block_on(rt.executor(), rpc.shutdown()); }
};

// Text that does not parse to an object gives an empty map, which then fails the comparison, since
// PATH and HOME are expected in each case.
std::map<std::string, Json> parsed_env(const std::string& text) {
  auto v = dovek_formats::json::parse(text);
  std::map<std::string, Json> out;
  if (v && v->is_object()) {
    for (const auto& [k, value] : v->as_object()) out.emplace(k, value);
  }
  return out;
}

TEST(AgentEnvironment, EachAgentSeesExactlyItsAllowList) {
  // Holds names from each agent's list beside two, SECRET_TOKEN and TERM, that are on none.
  // DISABLE_AUTOUPDATER is set to 0 to show that Claude gets the fixed 1 and the others get
  // nothing.
  std::map<std::string, std::string, std::less<>> parent = {
      {"LANG", ""},  // set but empty: passed on as empty
      {"ANTHROPIC_API_KEY", "a"},
      {"CODEX_HOME", "/codex"},
      {"OPENAI_API_KEY", "o"},
      {"PI_CODING_AGENT_DIR", "/pi"},
      {"DISABLE_AUTOUPDATER", "0"},
      {"CLAUDE_CONFIG_DIR", "/claude"},
      {"SECRET_TOKEN", "never"},
      {"TERM", "xterm"},
  };
  const struct {
    ExternalAgent wire;
    std::vector<std::string> names;
    std::map<std::string, std::string> fixed;
  } cases[] = {
      {ExternalAgent::Codex, {"LANG", "CODEX_HOME", "OPENAI_API_KEY"}, {}},
      {ExternalAgent::Pi, {"LANG", "CODEX_HOME", "OPENAI_API_KEY", "PI_CODING_AGENT_DIR", "ANTHROPIC_API_KEY"}, {}},
      {ExternalAgent::Claude,
       {"LANG", "ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR"},
       {{"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_SDK_READS_SESSION_STATE", "1"},
        {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"},
        {"CLAUDE_CODE_DISABLE_CRON", "1"},
        {"CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR", "1"}}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto env = h.agents.env(parent);
    // The whole map is compared, so a variable too many fails the test just as a missing one does.
    std::map<std::string, Json> want;
    want.emplace("PATH", Json(h.agents.bin().string()));
    want.emplace("HOME", Json(h.agents.home().string()));
    for (const auto& n : c.names) want.emplace(n, Json(std::string(*env.get(n))));
    for (const auto& [k, v] : c.fixed) want.emplace(k, Json(v));
    // The config folders point elsewhere; the fake finds its scenario through HOME.
    h.agents.scenario(program_of(c.wire), "exit 0\n");
    Rpc rpc = h.launch(c.wire, env);
    // Waiting for the end first means that the agent has run its course before its notes are read.
    // Even an exit with status 0 shows up as ProtocolUnavailable, because the transport did not
    // ask for it.
    auto end = h.next(rpc);
    ASSERT_TRUE(end && !end->has_value());
    EXPECT_EQ(end->error().kind(), Kind::ProtocolUnavailable);
    EXPECT_EQ(parsed_env(h.agents.noted(program_of(c.wire), "env")), want) << program_of(c.wire);
    EXPECT_EQ(h.agents.noted(program_of(c.wire), "args"), R"(["--flag","x"])");
    EXPECT_EQ(h.agents.noted(program_of(c.wire), "cwd"), h.agents.work().string());
    h.shutdown(rpc);
  }
}

TEST(Transport, RequestsAndRepliesInEachDialect) {
  // One exchange in three dialects. The first id is 1 in each, sent as a number to Codex and as a
  // string to Pi and Claude. The script puts a note ahead of the reply, so the call must get its
  // result although an event came first.
  const struct {
    ExternalAgent wire;
    const char* script;
    const char* method;
    Json params;
    Json result;
  } cases[] = {
      {ExternalAgent::Codex,
       "expect {\"id\":1,\"method\":\"initialize\",\"params\":{\"a\":1}}\n"
       "write {\"method\":\"note\",\"params\":{}}\n"
       "write {\"id\":\"$ID\",\"result\":{\"ok\":true}}\n",
       "initialize", Json(Object{{"a", 1}}), Json(Object{{"ok", true}})},
      {ExternalAgent::Pi,
       "expect {\"id\":\"1\",\"type\":\"get_state\",\"a\":1}\n"
       "write {\"type\":\"note\"}\n"
       "write "
       "{\"type\":\"response\",\"command\":\"get_state\",\"id\":\"$ID\",\"success\":true,\"data\":{\"ok\":true}}\n",
       "get_state", Json(Object{{"a", 1}}), Json(Object{{"ok", true}})},
      {ExternalAgent::Claude,
       "expect {\"type\":\"control_request\",\"request_id\":\"1\",\"request\":{\"subtype\":\"initialize\",\"a\":1}}\n"
       "write {\"type\":\"note\"}\n"
       "write "
       "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\",\"response\":{"
       "\"ok\":true}}}\n",
       "initialize", Json(Object{{"a", 1}}), Json(Object{{"ok", true}})},
  };
  for (const auto& c : cases) {
    Harness h;
    h.agents.scenario(program_of(c.wire), c.script);
    Rpc rpc = h.launch(c.wire);
    auto r = h.request(rpc, c.method, c.params);
    ASSERT_TRUE(r) << r.error().text() << " " << program_of(c.wire);
    EXPECT_EQ(*r, c.result);
    // The note has waited on the event queue since before the reply was settled.
    auto note = h.next(rpc);
    ASSERT_TRUE(note && note->has_value());
    // The Codex note has "params", the other two have "type".
    EXPECT_TRUE((*note)->find("params") || (*note)->find("type"));
    h.shutdown(rpc);
    EXPECT_FALSE(h.next(rpc).has_value()) << "a shutdown puts no error on the events";
    EXPECT_EQ(h.agents.noted(program_of(c.wire), "failures"), "");
    // After the shutdown a request is refused; it must not wait out its 30 seconds.
    auto after = h.request(rpc, "late", Object{});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), Kind::ProtocolUnavailable);
  }
}

// A sent frame carries an id of its own choosing, and the answer to it names that id. It must
// still arrive as an event, since the transport has no call under "p-1" and would otherwise end on
// an unknown reply.
TEST(Transport, SendWritesTheFrameAsIs) {
  Harness h;
  h.agents.scenario("pi",
                    "expect {\"type\":\"prompt\",\"id\":\"p-1\",\"message\":\"hi\"}\n"
                    "write {\"type\":\"response\",\"command\":\"prompt\",\"id\":\"p-1\",\"success\":true}\n");
  Rpc rpc = h.launch(ExternalAgent::Pi);
  auto sent = h.run(rpc.send(Object{{"id", "p-1"}, {"message", "hi"}, {"type", "prompt"}}));
  ASSERT_TRUE(sent) << sent.error().text();
  auto echoed = h.next(rpc);
  ASSERT_TRUE(echoed && echoed->has_value()) << "the prompt's response is no reply";
  EXPECT_EQ((*echoed)->find("command")->as_string(), "prompt");
  h.shutdown(rpc);
  EXPECT_EQ(h.agents.noted("pi", "failures"), "");
}

// The script reads both frames before it writes a reply, so the first call is still in flight when
// its twin comes. A second frame for "/a" would arrive where "/b" is expected and be noted as a
// failure.
TEST(Transport, SharedRequestsRideOnOneFrame) {
  Harness h;
  // The first two calls are equal and share id 1; the third differs and gets id 2.
  h.agents.scenario("codex",
                    "expect {\"id\":1,\"method\":\"skills/list\",\"params\":{\"cwd\":\"/a\"}}\n"
                    "expect {\"id\":2,\"method\":\"skills/list\",\"params\":{\"cwd\":\"/b\"}}\n"
                    "write {\"id\":1,\"result\":\"a\"}\n"
                    "write {\"id\":2,\"result\":\"b\"}\n"
                    "expect {\"id\":3,\"method\":\"skills/list\",\"params\":{\"cwd\":\"/a\"}}\n"
                    "write {\"id\":3,\"result\":\"plain\"}\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  std::optional<Result> a, b, c;
  // The lambda captures nothing and takes references as parameters: captures would die with the
  // temporary lambda while the coroutine still runs. The locals referred to outlive it, because
  // run() blocks until it is done.
  h.run([](const Rpc& rpc, std::optional<Result>& a, std::optional<Result>& b, std::optional<Result>& c) -> Async<int> {
    auto first = dovek_async::into(rpc.request_shared("skills/list", Object{{"cwd", "/a"}}), a);
    auto second = dovek_async::into(rpc.request_shared("skills/list", Object{{"cwd", "/a"}}), b);
    auto third = dovek_async::into(rpc.request_shared("skills/list", Object{{"cwd", "/b"}}), c);
    co_await dovek_async::all_of(dovek_async::all_of(std::move(first), std::move(second)), std::move(third));
    co_return 0;
  }(rpc, a, b, c));
  ASSERT_TRUE(*a && *b && *c);
  EXPECT_EQ(**a, Json("a"));
  EXPECT_EQ(**b, Json("a"));
  EXPECT_EQ(**c, Json("b"));
  // A plain request never joins, and takes the next id.
  auto plain = h.request(rpc, "skills/list", Object{{"cwd", "/a"}});
  // The earlier calls have been answered by now, and this request gets id 3 with a frame and a
  // reply of its own.
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Json("plain"));
  h.shutdown(rpc);
  EXPECT_EQ(h.agents.noted("codex", "failures"), "");
}

// Fills all 32 places for pending calls, then checks that one more is refused, that the refusal
// disturbs none of the others, and that a single reply makes room again.
TEST(Transport, AThirtyThirdPendingCallOverflowsWhileTheOthersGoOn) {
  Harness h;
  std::string script;
  // The 32 calls are spawned as separate tasks and may arrive in any order, so the script reads
  // them without checking what they hold.
  for (int i = 0; i < 32; ++i) script += "read\n";
  script += "write {\"method\":\"all-read\"}\n";
  script += "expect {\"method\":\"go\"}\n";
  script += "write {\"id\":1,\"result\":1}\n";
  // Id 33 and not 34: the refused call is answered before an id is given out, so it uses none up.
  script += "expect {\"id\":33,\"method\":\"after\"}\n";
  // The replies go out from 32 down to 2, so they must be matched by id and not by the order of
  // the calls.
  for (int i = 32; i >= 2; --i)
    script += "write {\"id\":" + std::to_string(i) + ",\"result\":" + std::to_string(i) + "}\n";
  script += "write {\"id\":33,\"result\":33}\n";
  h.agents.scenario("codex", script);
  Rpc rpc = h.launch(ExternalAgent::Codex);
  std::vector<dovek_async::TaskHandle<Result>> calls;
  for (int i = 0; i < 32; ++i) calls.push_back(dovek_async::spawn(h.rt.executor(), rpc.request("m", Json(i))));
  // "all-read" proves that each of the 32 calls is in flight before the next one is tried.
  auto ready = h.next(rpc);
  ASSERT_TRUE(ready && ready->has_value());
  auto over = h.request(rpc, "over", nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::QueueOverflow);
  // A plain frame takes no place among the pending calls, so it goes through while they are full.
  // It is the cue for the script to send the first reply.
  ASSERT_TRUE(h.run(rpc.send(Object{{"method", "go"}})));
  // Once one reply has come, there is room again.
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] { return std::ranges::any_of(calls, [](const auto& c) { return c.is_finished(); }); }));
  auto later = dovek_async::spawn(h.rt.executor(), rpc.request("after", nullptr));
  std::vector<uint64_t> got;
  for (auto& call : calls) {
    auto r = call.wait();
    ASSERT_TRUE(r) << r.error().text();
    got.push_back(r->as_u64());
  }
  // The tasks queued their calls in any order; each got the reply to its own id.
  std::ranges::sort(got);
  // After sorting, the results must be 1 to 32 without a gap or a repeat.
  for (uint64_t i = 0; i < 32; ++i) EXPECT_EQ(got[i], i + 1);
  auto r = later.wait();
  ASSERT_TRUE(r) << r.error().text() << " " << h.agents.noted("codex", "failures");
  EXPECT_EQ(*r, Json(33));
  h.shutdown(rpc);
}

// An agent far faster than its driver: thousands of frames, a pipe's worth and more, while the
// driver takes none. The agent is held back and nothing is lost; commands still go through.
std::string burst_script(int frames) {
  std::string script;
  // The counter `n` lets a test find a lost, repeated or misplaced frame. With 100 bytes of
  // padding a line has nearly 150 bytes, so 3000 of them come to more than 400 KB, far above the
  // 64 KiB that a Linux pipe holds by default.
  for (int i = 0; i < frames; ++i)
    script += "pad 100 {\"method\":\"delta\",\"params\":{\"n\":" + std::to_string(i) + ",\"text\":\"$PAD\"}}\n";
  return script;
}

// No call is pending here, so the read-ahead stays off and the agent really is held back by a full
// pipe.
TEST(Transport, ABurstFasterThanTheDriverWaitsForItWhole) {
  constexpr int kBurst = 3000;
  Harness h;
  h.agents.scenario("codex", burst_script(kBurst) +
                                 "expect {\"method\":\"sent-while-full\"}\n"
                                 "write {\"method\":\"done\"}\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  // The driver is slow: the event queue fills, then the reader's, then the pipe.
  std::this_thread::sleep_for(300ms);
  // Commands do not depend on room for events. The agent gets to this frame only after its last
  // burst line, so the success says that it was written, not that it was read.
  auto sent = h.run(rpc.send(Object{{"method", "sent-while-full"}}));
  ASSERT_TRUE(sent) << sent.error().text();
  for (uint64_t i = 0; i < kBurst; ++i) {
    auto e = h.next(rpc);
    ASSERT_TRUE(e && e->has_value()) << "frame " << i << ": " << (e ? e->error().text() : "end");
    // Stops at the first frame out of place, since each later one would be off as well.
    ASSERT_EQ((*e)->find("params")->find("n")->as_u64(), i);
  }
  auto done = h.next(rpc);
  ASSERT_TRUE(done && done->has_value()) << (done ? done->error().text() : "end");
  EXPECT_EQ((*done)->find("method")->as_string(), "done");
  h.shutdown(rpc);
  EXPECT_EQ(h.agents.noted("codex", "failures"), "");
}

// A driver that takes no event until a reply comes: the agent writes the reply after more frames
// than the event queue holds, and the transport reads on to it.
TEST(Transport, AReplyBehindALaggingDriverStillArrives) {
  // Of the 3000 frames the event queue takes 128. The other 2872 go to the backlog, under its
  // limit of 4096 frames, and at about 150 bytes each they stay far below its 8 MiB.
  constexpr int kBurst = 3000;
  Harness h;
  h.agents.scenario("codex", "expect {\"id\":1,\"method\":\"turn/steer\"}\n" + burst_script(kBurst) +
                                 "write {\"id\":1,\"result\":{}}\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  // The driver takes no event until this returns, so if the loop stopped reading at a full queue,
  // the call would end in a Timeout.
  auto r = h.run(rpc.request_within("turn/steer", Object{}, 10s));
  ASSERT_TRUE(r) << r.error().text();
  // The frames read ahead must come out whole and in the order they were written.
  for (uint64_t i = 0; i < kBurst; ++i) {
    auto e = h.next(rpc);
    ASSERT_TRUE(e && e->has_value()) << "frame " << i << ": " << (e ? e->error().text() : "end");
    ASSERT_EQ((*e)->find("params")->find("n")->as_u64(), i);
  }
  h.shutdown(rpc);
  EXPECT_EQ(h.agents.noted("codex", "failures"), "");
}

// The stop must not depend on the driver making room: nothing is taken from the events until the
// shutdown has returned.
TEST(Transport, AShutdownWhileTheDriverLagsStopsTheAgent) {
  Harness h;
  h.agents.scenario("codex", burst_script(3000));
  Rpc rpc = h.launch(ExternalAgent::Codex);
  // Gives the burst time to fill the event queue, on which the lower bound below relies.
  std::this_thread::sleep_for(300ms);
  h.shutdown(rpc);
  // Checked without waiting, because shutdown() returns after the process has been stopped.
  EXPECT_TRUE(dovek_harness::agent_testing::process_gone(rpc.pid()));
  // What was queued before the stop still comes out, then the end without an error.
  size_t taken = 0;
  for (auto e = h.next(rpc); e; e = h.next(rpc)) {
    ASSERT_TRUE(e->has_value()) << e->error().text();
    ++taken;
  }
  // At least the 128 frames of the full queue come out. Fewer than 3000 do, because with no call
  // waiting the rest was not read ahead, and what had no room at the stop is dropped.
  EXPECT_GE(taken, dovek_harness::transport::kEventQueue);
  EXPECT_LT(taken, 3000u);
}

TEST(Transport, ACallPastItsDeadlineGivesUpAndTheLateReplyIsDropped) {
  Harness h;
  // The reply to id 1 comes after 300 ms, long past the 50 ms that the caller allows.
  h.agents.scenario("codex",
                    "read\nsleep 300\nwrite {\"id\":1,\"result\":1}\n"
                    "expect {\"id\":2}\nwrite {\"id\":2,\"result\":2}\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  // Uses call() directly, since request_within would stop the agent on a timeout.
  auto r = h.run(rpc.call("slow", nullptr, 50ms, /*shared=*/false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Timeout);
  auto next = h.request(rpc, "next", nullptr);
  // Had the late reply been taken for one to an unknown id, the transport would have ended with
  // InvalidFrame and this call would fail.
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, Json(2));
  h.shutdown(rpc);
}

// An agent that misses a request's deadline is stopped with its group; later calls find it gone.
TEST(Transport, ARequestPastItsDeadlineStopsTheAgent) {
  Harness h;
  // The "orphan" step leaves a second process behind whose pid is noted, so the test can tell a
  // stop of the group from a stop of the agent alone.
  h.agents.scenario("codex", "orphan\nread\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  auto r = h.run(rpc.request_within("slow", nullptr, 100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Timeout);
  const int orphan = std::stoi(h.agents.noted("codex", "orphan"));
  // The request returns before the stop is over, so both processes are polled for.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_harness::agent_testing::process_gone(rpc.pid()); }));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_harness::agent_testing::process_gone(orphan); }));
  auto after = h.request(rpc, "next", nullptr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), Kind::ProtocolUnavailable);
  // This stop goes through a shutdown command, so the events end without an error item.
  EXPECT_FALSE(h.next(rpc).has_value()) << "the event side has ended";
  h.shutdown(rpc);
}

// Each ends the transport: the last event is the error, the pending caller sees the agent gone.
TEST(Transport, BadFramesEndTheTransport) {
  // 5 MiB of plain text, 5,242,880 bytes, lies between the 4 MiB for a frame and the 40 MiB for a
  // line. The line is thus read in full and refused afterwards, as there is no image to take out.
  const std::string big_text = std::to_string(5 * 1024 * 1024);
  // Each script starts with "read", so the request is in flight when the bad output comes. The two
  // NUL cases are put together from std::string parts, because a plain literal would be cut off at
  // the NUL. Half a line followed by an exit counts as the agent's end, not as a bad frame.
  const struct {
    const char* name;
    std::string script;
    Kind error;
  } cases[] = {
      {"empty line", "read\nraw \n", Kind::InvalidFrame},
      {"an array", "read\nraw [1]\n", Kind::InvalidFrame},
      {"a string", "read\nraw \"x\"\n", Kind::InvalidFrame},
      {"two values", "read\nraw {} {}\n", Kind::InvalidFrame},
      {"not JSON", "read\nraw {\"a\":\n", Kind::InvalidFrame},
      {"deep nesting", "read\nraw " + std::string(200, '[') + std::string(200, ']') + "\n", Kind::InvalidFrame},
      {"invalid UTF-8", "read\nraw {\"a\":\"\xff\"}\n", Kind::InvalidFrame},
      {"a NUL byte in a string", std::string("read\nraw {\"a\":\"") + '\0' + "\"}\n", Kind::InvalidFrame},
      {"a NUL byte after the value", std::string("read\nraw {}") + '\0' + "\n", Kind::InvalidFrame},
      {"reply to an id never sent", "read\nwrite {\"id\":9,\"result\":1}\n", Kind::InvalidFrame},
      {"reply id negative", "read\nwrite {\"id\":-1,\"result\":{}}\n", Kind::InvalidFrame},
      {"5 MiB of text", "read\npad " + big_text + " {\"method\":\"m\",\"params\":\"$PAD\"}\n", Kind::InvalidFrame},
      {"exit with half a line", "read\npartial {\"method\":\"m\"\nexit 0\n", Kind::ProtocolUnavailable},
      {"dies mid-call", "read\nexit 3\n", Kind::ProtocolUnavailable},
  };
  for (const auto& c : cases) {
    Harness h;
    h.agents.scenario("codex", c.script);
    Rpc rpc = h.launch(ExternalAgent::Codex);
    auto r = h.request(rpc, "m", nullptr);
    ASSERT_FALSE(r) << c.name;
    // The caller gets the same error in each case; the particular cause goes to the events alone.
    EXPECT_EQ(r.error().kind(), Kind::ProtocolUnavailable) << c.name;
    auto last = h.next(rpc);
    ASSERT_TRUE(last && !last->has_value()) << c.name;
    EXPECT_EQ(last->error().kind(), c.error) << c.name;
    // The error comes once, and after it there is just the end.
    EXPECT_FALSE(h.next(rpc).has_value()) << c.name;
    h.shutdown(rpc);
  }
}

// Echoed input images come out before the size check; a line is read up to 40 MiB in all.
TEST(Transport, LineLimitsCountWhatIsLeftAfterInputImages) {
  // Head and tail enclose the padding as the data of an image inside a user message, the part that
  // is removed before a frame is measured.
  const std::string head = R"({"method":"item/started","params":{"item":{"content":[{"type":"text"},{"data":")";
  const std::string tail = R"(","type":"image"}],"type":"userMessage"}}})";
  // Chosen so that head, padding, tail and the newline add up to exactly kMaxLine; the 1 stands
  // for the newline.
  const size_t fill = dovek_harness::transport::kMaxLine - 1 - head.size() - tail.size();
  const struct {
    const char* name;
    size_t pad;
    // The first case is over the 4 MiB frame limit as read but tiny without its image. The last is
    // one byte over the line limit and is refused although its image would have been removed.
    bool delivered;
  } cases[] = {
      {"5 MiB of images", 5 * 1024 * 1024, true}, {"exactly 40 MiB", fill, true}, {"one byte more", fill + 1, false}};
  for (const auto& c : cases) {
    Harness h;
    h.agents.scenario("codex", "pad " + std::to_string(c.pad) + " " + head + "$PAD" + tail + "\n");
    Rpc rpc = h.launch(ExternalAgent::Codex);
    auto item = h.next(rpc);
    ASSERT_TRUE(item) << c.name;
    if (c.delivered) {
      ASSERT_TRUE(item->has_value()) << c.name << ": " << item->error().text();
      // The image element is gone as a whole, and the text element beside it is kept.
      EXPECT_EQ((*item)->dump(),
                R"({"method":"item/started","params":{"item":{"content":[{"type":"text"}],"type":"userMessage"}}})");
    } else {
      ASSERT_FALSE(item->has_value()) << c.name;
      EXPECT_EQ(item->error().kind(), Kind::InvalidFrame);
    }
    h.shutdown(rpc);
  }
}

// The failed start comes back from launch() itself, so there is no Rpc and no event to read.
TEST(Transport, AProgramNotFoundIsAnIoError) {
  Harness h;
  auto rpc =
      h.run(Rpc::launch(h.rt.executor(), h.agents.env(), "no-such-agent", h.agents.work(), {}, ExternalAgent::Codex));
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error().kind(), Kind::ProcessIo);
  // The text is a general one and does not name the program that was looked for.
  EXPECT_EQ(rpc.error().text(), "Unable to communicate with the native agent process");
}

// The thread of this process that started `child`; 0 when none lists it.
pid_t starter_of(pid_t child) {
  // Linux lists under each thread's entry the children which that thread started, and the entry's
  // directory is named after the thread's id.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    // Reads pids until the file ends; a file that cannot be opened yields none, and the search
    // goes on with the next thread.
    for (pid_t id = 0; in >> id;)
      if (id == child) return static_cast<pid_t>(std::stoi(task.path().filename().native()));
  }
  return 0;
}

// The agent is started on the blocking pool: its search along the PATH, its folder and its exec
// look at the file system, which must not hold the loop of the session.
TEST(Transport, TheAgentIsStartedOnTheBlockingPool) {
  // The children file depends on how the kernel was built, so the test is skipped where it is
  // absent.
  if (!dovek_testing::lists_thread_children()) GTEST_SKIP() << "this kernel does not list a thread's children";
  Harness h;
  h.agents.scenario("codex", "write {\"method\":\"ready\"}\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  const pid_t starter = starter_of(rpc.pid());
  // Without this check a starter that was not found, 0, would differ from each loop's id and the
  // test would pass without proving anything.
  EXPECT_NE(starter, 0);
  for (size_t i = 0; i < h.rt.loop_count(); ++i) {
    // Each loop is asked for its thread id by a small task that runs on it.
    const pid_t loop =
        dovek_async::spawn(h.rt.loop(i).executor(), []() -> Async<pid_t> { co_return ::gettid(); }()).wait();
    EXPECT_NE(starter, loop) << "loop " << i;
  }
  h.shutdown(rpc);
}

TEST(Transport, ShutdownStopsTheWholeGroupOnce) {
  Harness h;
  h.agents.scenario("codex", "orphan\nwrite {\"method\":\"ready\"}\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  // The orphan is started before "ready" is written, so once this event is here its pid has been
  // noted.
  auto ready = h.next(rpc);
  ASSERT_TRUE(ready && ready->has_value());
  int orphan = std::stoi(h.agents.noted("codex", "orphan"));
  EXPECT_FALSE(dovek_harness::agent_testing::process_gone(orphan));
  // Two at once: both return after the one stop.
  h.run([](const Rpc& rpc) -> Async<int> {
    // Both calls join the same task; the second shutdown command finds the loop ending or ended
    // and starts no second stop.
    co_await dovek_async::all_of(rpc.shutdown(), rpc.shutdown());
    co_return 0;
  }(rpc));
  // The orphan is the agent's child and not this process's, so its end may take a moment to show.
  // The agent itself is checked without waiting.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_harness::agent_testing::process_gone(orphan); }));
  EXPECT_TRUE(dovek_harness::agent_testing::process_gone(rpc.pid()));
  // A shutdown after the end must return as well.
  h.shutdown(rpc);
}

// What is asked once the stop has begun is refused and never reaches the agent, which sees its
// input end; the stop still waits for the agent.
TEST(Transport, WhatIsAskedWhileTheTransportStopsIsRefusedAndNeverSent) {
  Harness h;
  // The "end" step has the agent look for the end of its input, and the sleep after it keeps the
  // stop going for a while, so the late calls meet a transport that has not finished.
  h.agents.scenario("codex", "write {\"method\":\"ready\"}\nend\nsleep 300\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  auto ready = h.next(rpc);
  ASSERT_TRUE(ready && ready->has_value());
  using Sent = std::expected<void, Error>;
  std::optional<Result> asked;
  std::optional<Sent> sent;
  h.run([](const Rpc& rpc, std::optional<Result>& asked, std::optional<Sent>& sent) -> Async<int> {
    auto asking = dovek_async::into(rpc.request("late", Object{}), asked);
    auto sending = dovek_async::into(rpc.send(Object{{"method", "late"}}), sent);
    // The shutdown is listed first, ahead of the request and the frame that are to be refused.
    co_await dovek_async::all_of(rpc.shutdown(), dovek_async::all_of(std::move(asking), std::move(sending)));
    co_return 0;
  }(rpc, asked, sent));
  ASSERT_TRUE(asked && sent);
  ASSERT_FALSE(*asked);
  EXPECT_EQ(asked->error().kind(), Kind::ProtocolUnavailable);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().kind(), Kind::ProtocolUnavailable);
  EXPECT_TRUE(dovek_harness::agent_testing::process_gone(rpc.pid()));
  // A late frame that got through would stand where the script looks for the end of input and be
  // noted as a failure.
  EXPECT_EQ(h.agents.noted("codex", "failures"), "");
}

TEST(Transport, AnAgentDeafToItsInputAndSigtermIsKilled) {
  Harness h;
  // The agent ignores SIGTERM and then hangs, so neither the closed input nor the signal ends it;
  // the orphan shows whether the rest of the group goes too.
  h.agents.scenario("codex", "ignore_term\norphan\nwrite {\"method\":\"ready\"}\nhang\n");
  Rpc rpc = h.launch(ExternalAgent::Codex);
  auto ready = h.next(rpc);
  ASSERT_TRUE(ready && ready->has_value());
  int orphan = std::stoi(h.agents.noted("codex", "orphan"));
  auto started = std::chrono::steady_clock::now();
  h.shutdown(rpc);
  auto took = std::chrono::steady_clock::now() - started;
  // Both grace periods have to run out, 5 + 2 = 7 seconds; the bound leaves half a second of
  // slack.
  EXPECT_GE(took, 6500ms);
  EXPECT_TRUE(dovek_harness::agent_testing::process_gone(rpc.pid()));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_harness::agent_testing::process_gone(orphan); }));
}

TEST(Transport, DroppingTheHandleStopsTheAgent) {
  Harness h;
  h.agents.scenario("codex", "write {\"method\":\"ready\"}\n");
  // Kept outside the block because the handle is gone when the pid is needed.
  int pid = 0;
  {
    Rpc rpc = h.launch(ExternalAgent::Codex);
    auto ready = h.next(rpc);
    ASSERT_TRUE(ready && ready->has_value());
    pid = rpc.pid();
  }
  // The destructor only ends the command queue and returns, so the agent's end has to be waited
  // for.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_harness::agent_testing::process_gone(pid); }));
}

}  // namespace

}  // namespace dovek_harness
