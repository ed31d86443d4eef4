/*
 * Tests the model listing on two levels: reading single answers as plain JSON, and whole
 * discoveries against the scripted fake agent. Each discovery test writes a scenario, runs the
 * discovery to its end or cancels it, then checks the result together with what the fake noted of
 * its arguments, folder and process. The later tests cover listings that don't end, an agent that
 * never answers, and cancellation, where the process and the temporary folder must both be gone.
 */
#include "harness/model_catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "harness/fake_agent_testing.h"
#include "testing/block_on.h"
#include "testing/wait_until.h"

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::ExternalAgent;
using dovek_harness::catalog::ModelOption;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
namespace model_catalog = dovek_harness::model_catalog;

// The result is used unchecked, so the text must be valid JSON.
Json parse(const std::string& text) { return *dovek_formats::json::parse(text); }

TEST(ModelCatalog, AnswersOfEachAgent) {
  using Models = std::vector<ModelOption>;
  // Each row expects either the full list or an error. Between them they fix that hidden entries
  // are skipped before they are checked, that the first of two equal models wins, and that an
  // empty default effort differs from none.
  const struct {
    const char* name;
    ExternalAgent wire;
    std::string answer;
    std::expected<Models, Error> want;
  } cases[] = {
      {"codex, one hidden", ExternalAgent::Codex, R"({"data":[{"model":"A"},{"model":"B","hidden":true}]})",
       Models{{"A", {}, std::nullopt}}},
      {"codex, a hidden one without model", ExternalAgent::Codex,
       R"({"data":[{"hidden":true},{"model":"A","supportedReasoningEfforts":[{"reasoningEffort":"low"}],"defaultReasoningEffort":""}]})",
       Models{{"A", {"low"}, ""}}},
      {"codex, an entry without model", ExternalAgent::Codex, R"({"data":[{"model":"A"},{"x":1}]})",
       std::unexpected(Error(Kind::InvalidFrame))},
      {"codex, twice", ExternalAgent::Codex,
       R"({"data":[{"model":"A"},{"model":"A","defaultReasoningEffort":"high"}]})", Models{{"A", {}, std::nullopt}}},
      {"claude, value when resolved is empty", ExternalAgent::Claude,
       R"({"models":[{"resolvedModel":"","value":"default","supportedEffortLevels":["off","max"]}]})",
       Models{{"default", {"none", "max"}, std::nullopt}}},
      {"claude, both empty", ExternalAgent::Claude, R"({"models":[{"resolvedModel":"","value":""}]})",
       std::unexpected(Error(Kind::InvalidFrame))},
      {"pi", ExternalAgent::Pi, R"({"models":[{"provider":"P","id":"A/B"}]})", Models{{"P/A/B", {}, std::nullopt}}},
      {"no list", ExternalAgent::Pi, R"({"data":[]})", std::unexpected(Error(Kind::InvalidFrame))},
  };
  for (const auto& c : cases) EXPECT_EQ(model_catalog::parse(parse(c.answer), c.wire), c.want) << c.name;
  // The number and the object without a `reasoningEffort` are dropped without failing the rest.
  EXPECT_EQ(model_catalog::levels(parse(R"(["off",{"reasoningEffort":"low"},3,{"x":1},"high"])")),
            (std::vector<std::string>{"none", "low", "high"}));
  // A lone text is not a list, even though it would count as a level inside one.
  EXPECT_TRUE(model_catalog::levels(parse(R"("low")")).empty());
}

// TMPDIR points into the fake's home, so a test can tell that the discovery's folder was made
// where the environment says.
struct Discovery {
  dovek_async::Runtime rt{2};
  dovek_harness::agent_testing::FakeAgents agents;
  [[nodiscard]] std::expected<std::vector<ModelOption>, Error> run(const char* id) {
    return dovek_testing::block_on_value(
        rt.executor(),
        model_catalog::discover(rt.executor(), agents.env({{"TMPDIR", agents.home().string()}}), id, "1"));
  }
  std::string noted(const char* id, const char* what) const { return agents.noted(id, what); }
};

TEST(ModelDiscovery, EachAgentIsAskedInItsOwnWay) {
  Discovery d;
  // The first read takes the initialize request, answered under id 1, and the second takes a
  // message that gets no answer. The page requests therefore begin at id 2.
  std::string codex = "read\nwrite {\"id\":1,\"result\":{}}\nread\n";
  // Plays the longest listing that is accepted: 21 pages, the first asked for with a null cursor
  // and the others with c1 to c20. The last page, id 22, names no next cursor.
  for (int i = 0; i < 21; ++i) {
    codex += "exact {\"id\":" + std::to_string(i + 2) + ",\"method\":\"model/list\",\"params\":{\"cursor\":" +
             (i == 0 ? std::string("null") : "\"c" + std::to_string(i) + "\"") +
             ",\"includeHidden\":false,\"limit\":100}}\n";
    // Model names repeat every three pages, so m0, m1 and m2 each turn up seven times on different
    // pages.
    codex += "write {\"id\":" + std::to_string(i + 2) + ",\"result\":{\"data\":[{\"model\":\"m" +
             std::to_string(i % 3) + "\"}]" +
             (i < 20 ? ",\"nextCursor\":\"c" + std::to_string(i + 1) + "\"" : std::string()) + "}}\n";
  }
  d.agents.scenario("codex", codex);
  auto models = d.run("codex");
  ASSERT_TRUE(models) << models.error().text() << d.noted("codex", "failures");
  // The 21 entries come down to three, in the order first seen, which shows that duplicates are
  // removed across pages.
  EXPECT_EQ(*models,
            (std::vector<ModelOption>{{"m0", {}, std::nullopt}, {"m1", {}, std::nullopt}, {"m2", {}, std::nullopt}}));
  EXPECT_EQ(d.noted("codex", "args"), R"(["app-server","--listen","stdio://"])");
  // The fake notes its working folder at its start, so the path is still known after the folder
  // itself is gone.
  const std::string folder = d.noted("codex", "cwd");
  EXPECT_TRUE(folder.starts_with(d.agents.home().string())) << folder;
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the temporary folder is removed";

  // The model id A/B holds a slash of its own, so the exact set_model line checks that the name is
  // split at the first slash only. The levels are asked for after that, under id 3.
  d.agents.scenario(
      "pi",
      "read\nwrite {\"type\":\"response\",\"command\":\"get_available_models\",\"id\":\"1\",\"success\":true,"
      "\"data\":{\"models\":[{\"provider\":\"P\",\"id\":\"A/B\"}]}}\n"
      "exact {\"id\":\"2\",\"type\":\"set_model\",\"provider\":\"P\",\"modelId\":\"A/B\"}\n"
      "write {\"type\":\"response\",\"command\":\"set_model\",\"id\":\"2\",\"success\":true}\n"
      "read\nwrite {\"type\":\"response\",\"command\":\"get_available_thinking_levels\",\"id\":\"3\",\"success\":"
      "true,\"data\":{\"levels\":[\"off\",\"high\"]}}\n");
  auto pi = d.run("pi");
  ASSERT_TRUE(pi) << pi.error().text() << d.noted("pi", "failures");
  EXPECT_EQ(*pi, (std::vector<ModelOption>{{"P/A/B", {"none", "high"}, std::nullopt}}));

  // The entry has no `resolvedModel`, so the name comes from `value`.
  d.agents.scenario(
      "claude",
      "expect {\"request\":{\"subtype\":\"initialize\"}}\nwrite {\"type\":\"control_response\",\"response\":"
      "{\"subtype\":\"success\",\"request_id\":\"1\",\"response\":{\"models\":[{\"value\":\"opus\"}]}}}\n");
  auto claude = d.run("claude");
  ASSERT_TRUE(claude) << claude.error().text();
  EXPECT_EQ(*claude, (std::vector<ModelOption>{{"opus", {}, std::nullopt}}));
  auto args = dovek_formats::json::parse(d.noted("claude", "args"));
  ASSERT_TRUE(args);
  // The count guards the two positions read below against arguments added or removed before them.
  EXPECT_EQ(args->as_array().size(), 14u);
  // The noted arguments are a JSON array of texts, so this element is a text that itself contains
  // JSON, not an object.
  EXPECT_EQ(args->as_array()[9], Json(R"({"mcpServers":{}})"));
  EXPECT_EQ(args->as_array()[11], Json(""));

  // The catalog has no such id, so the discovery ends before it looks for a program or makes a
  // folder.
  auto unknown = d.run("gemini");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::InvalidFrame);
}

// Codex's pages end at a cursor that repeats, that is not a non-empty text, or at a 21st distinct
// one, and the page it names is never asked for.
TEST(ModelDiscovery, CodexCursorsThatLoopOrRunOnEndTheListing) {
  // Each element of `next` is inserted as raw JSON, so "\"a\"" becomes a text and "7" a number.
  // The pages carry no models, which leaves the cursor as the one thing that can fail.
  auto pages = [](const std::vector<std::string>& next) {
    std::string script = "read\nwrite {\"id\":1,\"result\":{}}\nread\n";
    for (size_t i = 0; i < next.size(); ++i) {
      script += "read\nwrite {\"id\":" + std::to_string(i + 2) + ",\"result\":{\"data\":[],\"nextCursor\":" + next[i] +
                "}}\n";
    }
    return script + "end\n";
  };
  std::vector<std::string> run_on;
  // Gives c1 to c21. The first 20 are followed, and the 21st brings the set above its limit of 20.
  for (int i = 1; i <= 21; ++i) run_on.push_back("\"c" + std::to_string(i) + "\"");
  const struct {
    const char* name;
    std::vector<std::string> next;
  } cases[] = {
      {"a cursor met again", {"\"a\"", "\"b\"", "\"a\""}},
      {"an empty cursor", {"\"\""}},
      {"a number", {"7"}},
      {"a 21st distinct cursor", run_on},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the scenario and notes of one from reaching the next.
    Discovery d;
    d.agents.scenario("codex", pages(c.next));
    auto models = d.run("codex");
    ASSERT_FALSE(models) << c.name;
    EXPECT_EQ(models.error().kind(), Kind::InvalidFrame) << c.name;
    // An empty note shows that the script was played without a mismatch, so the error comes from
    // the cursor and not from a request the fake didn't expect.
    EXPECT_EQ(d.noted("codex", "failures"), "") << c.name;
  }
}

TEST(ModelDiscovery, AnAgentThatNeverAnswersIsStoppedAfterTwentySeconds) {
  Discovery d;
  // The scenario also leaves a second process, whose pid the fake notes as "orphan", so that
  // stopping can be checked beyond the agent itself.
  d.agents.scenario("codex", "orphan\nhang\n");
  auto started = std::chrono::steady_clock::now();
  auto models = d.run("codex");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().kind(), Kind::Timeout);
  // The lower bound shows that the deadline ended the discovery and not an earlier failure; the
  // upper one leaves nine seconds for the launch and the stop.
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(29)) << "20 seconds, then the stop";
  // Checked at once, without polling, because the discovery awaits the shutdown before it returns.
  EXPECT_TRUE(dovek_harness::agent_testing::process_gone(std::stoi(d.noted("codex", "pid"))));
  // The group's SIGKILL is sent by then; the process it reaches takes a moment to end.
  const int orphan = std::stoi(d.noted("codex", "orphan"));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_harness::agent_testing::process_gone(orphan); }));
  EXPECT_FALSE(std::filesystem::exists(d.noted("codex", "cwd")));
}

// A discovery given up part way (its task cancelled, as the end of the runtime does) still
// leaves neither its agent nor its temporary folder behind.
TEST(ModelDiscovery, ACancelledDiscoveryLeavesNothingBehind) {
  Discovery d;
  d.agents.scenario("codex", "hang\n");
  auto task = dovek_async::spawn(
      d.rt.executor(),
      model_catalog::discover(d.rt.executor(), d.agents.env({{"TMPDIR", d.agents.home().string()}}), "codex", "1"));
  // The noted pid shows that the agent is running; a cancel before that could end the discovery
  // before there was anything to clean up.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !d.noted("codex", "pid").empty(); }));
  const std::string folder = d.noted("codex", "cwd");
  // Without this check, the later one that the folder is gone could pass for a folder that never
  // existed.
  ASSERT_TRUE(std::filesystem::exists(folder));
  task.abort();
  // The wait makes sure that the task has ended before the checks. Whatever a cancelled task
  // throws is dropped, since the test is about what it leaves behind.
  try {
    task.wait();
  } catch (...) {
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the temporary folder is removed";
  // The process is polled for, as it may take a moment to end after the task has; the folder is
  // expected to be gone already.
  EXPECT_TRUE(dovek_testing::wait_until(
      [&] { return dovek_harness::agent_testing::process_gone(std::stoi(d.noted("codex", "pid"))); }));
}

}  // namespace

}  // namespace dovek_harness
