/*
 * Runs Driver::apply_model_settings against scripted Codex, Pi and Claude Code agents and checks
 * what is sent, what is refused and which model the driver then reports. Each test first stores a
 * scenario, a text of requests to take and replies to write, then launches the agent through the
 * fixture and hands it to a Driver. After the calls the driver is stopped and the failures noted
 * by the fake agent are read, so a request that strays from the script fails the test too. A
 * refused change must leave the driver with the model it had before.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "formats/json_value.h"
#include "harness/claude.h"
#include "harness/codex.h"
#include "harness/driver.h"
#include "harness/fake_agent_testing.h"
#include "harness/pi.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::agent_testing::kCodexOpening;
using dovek_harness::agent_testing::kPiOpening;
using dovek_harness::driver::Driver;
using dovek_harness::permissions::PermissionMode;
using Kind = Error::Kind;

// Adds a blocking stop to the shared agents fixture. It returns only when the driver's shutdown
// has finished, and the tests call it before their last look at the failures.
struct Fixture : dovek_harness::agent_testing::AgentsFixture {
  void stop(Driver& d) { dovek_async::block_on(rt.executor(), d.shutdown()); }
};

// Codex: the pair is checked against the model list and sent with the next turn.

const std::string kCodexModels =
    "expect {\"method\":\"model/list\"}\n"
    "write {\"id\":\"$ID\",\"result\":{\"data\":[{\"model\":\"m1\",\"supportedReasoningEfforts\":[{\"reasoningEffort\":"
    "\"low\"},{\"reasoningEffort\":\"medium\"}],\"defaultReasoningEffort\":\"medium\"},{\"model\":\"m2\","
    "\"supportedReasoningEfforts\":[]}],\"nextCursor\":null}}\n";

// The effort goes into the text unquoted, so the caller passes finished JSON: "\"medium\"" for a
// level, "null" for none. The model is quoted here.
std::string codex_turn(const std::string& model, const std::string& effort) {
  return "expect {\"method\":\"turn/start\",\"params\":{\"effort\":" + effort + ",\"model\":\"" + model +
         "\"}}\nwrite {\"id\":\"$ID\",\"result\":{\"turn\":{\"id\":\"t\",\"status\":\"inProgress\"}}}\n";
}

// The script holds the model list five times, once for each apply_model_settings call: the first
// m1, the three refused pairs and m2. A refused pair therefore still costs one model/list request,
// but no turn/start may follow from it.
TEST(ModelSettings, CodexStoresACheckedPairForTheNextTurn) {
  Fixture f;
  f.agents.scenario("codex", kCodexOpening + kCodexModels + codex_turn("m1", "\"medium\"") + kCodexModels +
                                 kCodexModels + kCodexModels + kCodexModels + codex_turn("m2", "null") + "end\n");
  auto c = f.run(dovek_harness::codex::Codex::launch(f.rt.executor(), f.agents.env(), f.agents.work(), std::nullopt,
                                                     std::nullopt, PermissionMode::Ask, "1"));
  ASSERT_TRUE(c) << c.error().text();
  Driver d(std::move(*c));
  // No effort is given, so the level has to come from m1's defaultReasoningEffort. The turn
  // started below must then carry "effort":"medium".
  ASSERT_TRUE(f.run(d.apply_model_settings("m1", std::nullopt))) << f.failures("codex");
  EXPECT_EQ(d.model(), "m1");
  EXPECT_EQ(d.codex()->effort(), "medium") << "the model's default level";
  auto turn = f.run(d.start_turn(*dovek_harness::input::Input::make("go", {})));
  ASSERT_TRUE(turn) << turn.error().text() << f.failures("codex");
  // Three ways to fail the check: m1 lists only low and medium, m3 is not in the list, and m2
  // lists no levels, so even low is refused. A nullptr effort stands for none given. The stored
  // pair has to stay m1 with medium after each of them.
  for (auto [model, effort] : {std::pair<const char*, const char*>{"m1", "high"}, {"m3", nullptr}, {"m2", "low"}}) {
    auto refused = f.run(d.apply_model_settings(model, effort ? std::optional<std::string>(effort) : std::nullopt));
    ASSERT_FALSE(refused) << model;
    EXPECT_EQ(refused.error().kind(), Kind::ModelUnavailable) << model;
    EXPECT_EQ(d.model(), "m1");
    EXPECT_EQ(d.codex()->effort(), "medium");
  }
  // m2 has neither levels nor a default, so the pair is accepted with an empty effort. The medium
  // stored for m1 must not be carried over: the next turn is expected with "effort":null.
  ASSERT_TRUE(f.run(d.apply_model_settings("m2", std::nullopt)));
  EXPECT_EQ(d.codex()->effort(), std::nullopt) << "m2 has no default level";
  EXPECT_EQ(d.model(), "m2");
  auto next = f.run(d.start_turn(*dovek_harness::input::Input::make("again", {})));
  ASSERT_TRUE(next) << next.error().text() << f.failures("codex");
  f.stop(d);
  EXPECT_EQ(f.failures("codex"), "");
}

// Pi: model and level switched through Pi's own requests, then proved on its state.

std::string pi_ok(const char* command) {
  // Answers the request just read with success and no data, which is enough for set_model and
  // set_thinking_level; the proof comes from the later get_state.
  return std::string("write {\"type\":\"response\",\"command\":\"") + command + "\",\"id\":\"$ID\",\"success\":true}\n";
}
// The data is finished JSON. This one exchange also serves as the whole script of the probe
// process in the default level test.
std::string pi_state(const std::string& data) {
  return "expect {\"type\":\"get_state\"}\nwrite {\"type\":\"response\",\"command\":\"get_state\",\"id\":\"$ID\","
         "\"success\":true,\"data\":" +
         data + "}\n";
}
// The closing get_state, with level, session and model free to differ from what was asked, so that
// a case can break just one of them. An empty input leaves the key out, which counts as a model
// without images; otherwise it is a JSON array.
std::string pi_final(const std::string& level, const std::string& session, const std::string& model,
                     const std::string& input) {
  // Splits at the first slash, as Pi's apply_model_settings does: "P/a/b" becomes provider "P" and
  // id "a/b". The model passed in must hold a slash.
  auto slash = model.find('/');
  return pi_state("{\"thinkingLevel\":\"" + level + "\",\"sessionId\":\"" + session +
                  "\",\"sessionFile\":\"/tmp/n.jsonl\",\"model\":{\"provider\":\"" + model.substr(0, slash) +
                  "\",\"id\":\"" + model.substr(slash + 1) + "\"" + (input.empty() ? "" : ",\"input\":" + input) +
                  "}}");
}

// Every case names an effort, so no probe process is started. The exact lines carry the ids 2 and
// 3 because launch has already spent the first request on get_state. Where a case is about the
// final state, plain read lines take the two switching requests without looking at them.
TEST(ModelSettings, PiSwitchesModelAndLevelAndProvesThem) {
  const struct {
    const char* name;
    std::string model;
    std::optional<std::string> effort;
    std::string scenario;  // after the opening
    // Empty means the change must succeed.
    std::optional<Kind> error;
    // Looked at only when the change succeeds. It is true for the case whose final state lists
    // "image" among the model's inputs.
    bool images = false;
  } cases[] = {
      {"effort none is off; the model id keeps its further slashes", "P/a/b", "none",
       "exact {\"type\":\"set_model\",\"id\":\"2\",\"provider\":\"P\",\"modelId\":\"a/b\"}\n" + pi_ok("set_model") +
           "exact {\"type\":\"set_thinking_level\",\"id\":\"3\",\"level\":\"off\"}\n" + pi_ok("set_thinking_level") +
           pi_final("off", "N", "P/a/b", "[\"text\",\"image\"]") + "end\n",
       std::nullopt, true},
      {"an effort passes as it is", "P/x", "high",
       "read\n" + pi_ok("set_model") + "expect {\"level\":\"high\"}\n" + pi_ok("set_thinking_level") +
           pi_final("high", "N", "P/x", "[\"text\"]"),
       std::nullopt},
      {"no slash: nothing is sent", "plain", "high", "end\n", Kind::PiRejected},
      {"the level Pi shows differs", "P/x", "high",
       "read\n" + pi_ok("set_model") + "read\n" + pi_ok("set_thinking_level") + pi_final("low", "N", "P/x", ""),
       Kind::PiRejected},
      {"another session", "P/x", "high",
       "read\n" + pi_ok("set_model") + "read\n" + pi_ok("set_thinking_level") + pi_final("high", "O", "P/x", ""),
       Kind::PiHistoryChanged},
      {"another model", "P/x", "high",
       "read\n" + pi_ok("set_model") + "read\n" + pi_ok("set_thinking_level") + pi_final("high", "N", "P/y", ""),
       Kind::PiHistoryChanged},
      {"the switch refused", "P/x", "high",
       "read\nwrite {\"type\":\"response\",\"command\":\"set_model\",\"id\":\"$ID\",\"success\":false,\"error\":"
       "\"no\"}\nend\n",
       Kind::PiRejected},
  };
  // A new fixture for each case gives it its own agent, script and notes.
  for (const auto& c : cases) {
    Fixture f;
    f.agents.scenario("pi", kPiOpening + c.scenario);
    auto p = f.run(
        dovek_harness::pi::Pi::launch(f.rt.executor(), f.agents.env(), f.agents.work(), std::nullopt, std::nullopt));
    ASSERT_TRUE(p) << p.error().text();
    Driver d(std::move(*p));
    auto applied = f.run(d.apply_model_settings(c.model, c.effort));
    if (c.error) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().kind(), *c.error) << c.name;
      // p/m is the model reported in the opening. Pi stores the new model only after the last
      // check, so it stays even when set_model itself was answered with success.
      EXPECT_EQ(d.model(), "p/m") << c.name;
    } else {
      ASSERT_TRUE(applied) << c.name << ": " << applied.error().text() << f.failures("pi");
      EXPECT_EQ(d.model(), c.model) << c.name;
      // The flag must follow the state read after the switch, not the one read at launch.
      EXPECT_EQ(d.pi()->images(), c.images) << c.name;
    }
    f.stop(d);
    EXPECT_EQ(f.failures("pi"), "") << c.name;
  }
}

// With no effort given, Pi's default for the model is asked of a second process. The main process
// sees set_model first in every case, and set_thinking_level only when the probe gave a usable
// level. A level that is no string, such as the number 3, counts as no level.
TEST(ModelSettings, PiLearnsTheDefaultLevelFromOneShortLivedProcess) {
  const struct {
    const char* name;
    std::string probe;
    std::optional<Kind> error;
  } cases[] = {
      {"the probe's level is sent", pi_state(R"({"thinkingLevel":"medium","model":{"provider":"P","id":"x"}})"),
       std::nullopt},
      {"the probe runs another model", pi_state(R"({"thinkingLevel":"medium","model":{"provider":"P","id":"y"}})"),
       Kind::PiRejected},
      {"the probe shows no level", pi_state(R"({"thinkingLevel":3,"model":{"provider":"P","id":"x"}})"),
       Kind::PiRejected},
      {"the probe refuses",
       "read\nwrite {\"type\":\"response\",\"command\":\"get_state\",\"id\":\"$ID\",\"success\":false,\"error\":"
       "\"no\"}\n",
       Kind::PiRejected},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The expected kind decides the main script too: on success it wants the probe's "medium" as
    // request 3 and then shows it in the final state, otherwise nothing may come after set_model.
    const bool ok = !c.error;
    f.agents.scenario("pi", kPiOpening + "read\n" + pi_ok("set_model") +
                                (ok ? "exact {\"type\":\"set_thinking_level\",\"id\":\"3\",\"level\":\"medium\"}\n" +
                                          pi_ok("set_thinking_level") + pi_final("medium", "N", "P/x", "")
                                    : "end\n"));
    auto p = f.run(
        dovek_harness::pi::Pi::launch(f.rt.executor(), f.agents.env(), f.agents.work(), std::nullopt, std::nullopt));
    ASSERT_TRUE(p) << p.error().text();
    Driver d(std::move(*p));
    // Written once the main Pi is running, for the process started next. What that process notes
    // is read back below under names beginning with "next.".
    dovek_testing::write_file(f.agents.home() / "pi.scenario.next", c.probe);
    auto applied = f.run(d.apply_model_settings("P/x", std::nullopt));
    if (ok) {
      ASSERT_TRUE(applied) << c.name << ": " << applied.error().text() << f.failures("pi");
      EXPECT_EQ(d.model(), "P/x");
    } else {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().kind(), *c.error) << c.name;
      EXPECT_EQ(d.model(), "p/m") << c.name;
    }
    // The probe must run without a session, tools or extensions, and with the wanted model, since
    // the default level is asked for that model. This holds in the failing cases too, as the
    // process is started before anything can be refused.
    EXPECT_EQ(
        f.agents.noted("pi", "next.args"),
        R"(["--mode","rpc","--offline","--no-session","--no-approve","--no-extensions","--no-mcp","--no-tools","--no-skills","--no-prompt-templates","--no-themes","--no-context-files","--model","P/x"])")
        << c.name;
    EXPECT_TRUE(dovek_harness::agent_testing::process_gone(std::stoi(f.agents.noted("pi", "next.pid"))))
        << c.name << ": the probe is stopped before the run goes on";
    // The probe keeps its own list of failures, apart from the one of the main process read below.
    EXPECT_EQ(f.agents.noted("pi", "next.failures"), "") << c.name;
    f.stop(d);
    EXPECT_EQ(f.failures("pi"), "") << c.name;
  }
}

// Claude Code: the model through a control request, the effort with the fixed policy as flag
// settings, both read back.

std::string claude_reply(const std::string& response) {
  // Wraps finished JSON in the control response envelope. The outer "response" holds subtype and
  // request id, the inner one the payload, so "{}" is a success with nothing to tell.
  return "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\","
         "\"response\":" +
         response + "}}\n";
}
// One constant for the variables in the opening's settings, in the request that sends them and in
// the settings read back, so the three cannot drift apart. It must stand above kClaudeOpening,
// which is built from it: globals in one source file are initialized in the order of their
// definition.
const std::string kEnv =
    R"({"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1","CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"})";
// Takes up two requests, initialize and get_settings, which is why the switch below starts at
// request id 3. The applied model B is the one the driver must keep when a change is refused.
const std::string kClaudeOpening =
    "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"initialize\"}}\n" +
    claude_reply(R"({"current_permission_mode":"default"})") +
    "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"get_settings\"}}\n" +
    claude_reply(R"({"effective":{"env":)" + kEnv + R"(},"applied":{"model":"B"}})");

// The full switch in three requests with fixed ids: 3 sets the model, 4 sends the effort together
// with the environment, 5 reads the settings back. The effort is finished JSON, quoted or null.
// The model is fixed to opus, so the test must ask for that one.
std::string claude_run(const std::string& effort_sent, const std::string& settings) {
  return "exact {\"type\":\"control_request\",\"request_id\":\"3\",\"request\":{\"subtype\":\"set_model\",\"model\":"
         "\"opus\"}}\n" +
         claude_reply("{}") +
         "exact {\"type\":\"control_request\",\"request_id\":\"4\",\"request\":{\"subtype\":\"apply_flag_settings\","
         "\"settings\":{\"effortLevel\":" +
         effort_sent + ",\"env\":" + kEnv + "}}}\n" + claude_reply("{}") +
         "exact {\"type\":\"control_request\",\"request_id\":\"5\",\"request\":{\"subtype\":\"get_settings\"}}\n" +
         claude_reply(settings);
}

// The settings read back decide each outcome after both requests were accepted, apart from the
// last case, where set_model itself is answered with an error and nothing may follow.
TEST(ModelSettings, ClaudeSendsTheEffortWithThePolicyAndReadsBoth) {
  // Has no outer braces, because each case adds its own "applied" part. It always reports the
  // effort high, so the case that asks for low finds a different level in effect and must fail.
  const std::string policy = R"("effective":{"effortLevel":"high","env":)" + kEnv + "}";
  const struct {
    const char* name;
    // Empty means none is asked for. The request then carries null, and settings without an
    // effortLevel must still be accepted.
    std::optional<std::string> effort;
    std::string scenario;
    std::optional<Kind> error;
  } cases[] = {
      {"model and effort in force", "high", claude_run("\"high\"", "{" + policy + R"(,"applied":{"model":"opus"}})"),
       std::nullopt},
      {"without an effort it is sent as null and not compared", std::nullopt,
       claude_run("null", R"({"effective":{"env":)" + kEnv + R"(},"applied":{"model":"opus"}})"), std::nullopt},
      {"another model applied", "high", claude_run("\"high\"", "{" + policy + R"(,"applied":{"model":"sonnet"}})"),
       Kind::ClaudeSettingsChanged},
      {"another effort in effect", "low", claude_run("\"low\"", "{" + policy + R"(,"applied":{"model":"opus"}})"),
       Kind::ClaudeSettingsChanged},
      {"the policy not in force", "high",
       claude_run(
           "\"high\"",
           R"({"effective":{"effortLevel":"high","env":{"CLAUDE_CODE_DISABLE_CRON":"1"}},"applied":{"model":"opus"}})"),
       Kind::ClaudePolicyConflict},
      {"the switch refused", "high",
       "read\nwrite {\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"$ID\"}}\nend\n",
       Kind::ClaudeRejected},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.agents.scenario("claude", kClaudeOpening + c.scenario);
    auto opened = f.run(dovek_harness::claude::Claude::launch(f.rt.executor(), f.agents.env(), f.agents.work(),
                                                              std::nullopt, std::nullopt, PermissionMode::Ask));
    ASSERT_TRUE(opened) << opened.error().text();
    Driver d(std::move(*opened));
    auto applied = f.run(d.apply_model_settings("opus", c.effort));
    if (c.error) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().kind(), *c.error) << c.name;
      // The model stays B even in the case where the settings read back name sonnet: neither the
      // wanted nor the reported model is taken over on failure.
      EXPECT_EQ(d.model(), "B") << c.name;
    } else {
      ASSERT_TRUE(applied) << c.name << ": " << applied.error().text() << f.failures("claude");
      EXPECT_EQ(d.model(), "opus") << c.name;
    }
    f.stop(d);
    EXPECT_EQ(f.failures("claude"), "") << c.name;
  }
}

}  // namespace

}  // namespace dovek_harness
