/*
 * Runs WebRunTool against a scripted service and compares the exact text a caller would get. The
 * scripted service records the requests it receives, which lets the tests show both what was
 * forwarded and that refused arguments went no further. Backends that are unavailable, that fail
 * and that answer with the error flag set are covered too.
 */
#include "dovek-tools/service/search_api/web_run.h"

#include <gtest/gtest.h>

#include <mutex>

#include "dovek-tools/spawn_testing.h"

namespace dovek_tools::search_api {
namespace {

using mirel_core::tool::CallResult;

// A search service that answers from a script and keeps what it was asked.
struct ScriptedService final : SearchService {
  // Copied out on each call, so one instance can answer repeatedly.
  std::expected<SearchResult, WebToolError> answer;
  // Mutable because run_web_search is const yet has to record the request.
  mutable std::mutex mu;
  mutable std::vector<SearchRequest> asked;
  explicit ScriptedService(std::expected<SearchResult, WebToolError> a) : answer(std::move(a)) {}
  [[nodiscard]] dovek_async::Async<std::expected<SearchResult, WebToolError>> run_web_search(
      SearchRequest request, dovek_execution_contracts::cancel::CancelToken) const override {
    {
      // The inner scope releases the lock before the coroutine returns its answer.
      std::lock_guard lock(mu);
      asked.push_back(std::move(request));
    }
    co_return answer;
  }
};

// Folds success and failure into one string so that a test can compare either. A failure is
// recognisable by the "ToolCallError: " prefix of its text.
std::string outcome(const WebRunTool& tool, std::string args) {
  CallResult r = spawn_testing::run(tool.call(std::move(args)));
  return r ? *r : r.error().to_string();
}

TEST(WebRunTool, ChecksEverythingBeforeTheBackendAndWrapsTheResult) {
  auto service = std::make_shared<ScriptedService>(SearchResult{"1. \"quoted\"\n", false});
  WebRunTool tool("ctx-7", SearchBackend::configured(service), {});
  EXPECT_EQ(tool.name(), "web_run");
  EXPECT_EQ(outcome(tool, R"({"open":[{"ref_id":"https://a"}],"response_length":"medium"})"),
            R"({"is_error":false,"output":"1. \"quoted\"\n"})");
  ASSERT_EQ(service->asked.size(), 1u);
  EXPECT_EQ(service->asked[0].context, "ctx-7");
  EXPECT_EQ(service->asked[0].max_output, 8000u);
  // The word "medium" in the arguments arrives at the service as the number 2.
  EXPECT_EQ(service->asked[0].commands.response_length, 2u);

  // The first case is one byte over the limit: 32 * 1024 + 1 = 32769. Columns count from 1: in the
  // second case column 30 is the closing quote of "extra", and in the third column 27 is the stray
  // x after the object.
  struct Case {
    std::string args, shown;
  } cases[] = {
      {std::string(32769, ' '), "ToolCallError: Invalid web_run arguments: arguments exceed 32 KiB"},
      {R"({"open":[{"ref_id":"r","extra":1}]})",
       "ToolCallError: Invalid web_run arguments: unknown field `extra`, expected `ref_id` or `lineno` at line 1 "
       "column 30"},
      {R"({"open":[{"ref_id":"r"}]} x)",
       "ToolCallError: Invalid web_run arguments: trailing characters at line 1 "
       "column 27"},
      {R"({"open":[]})", "ToolCallError: Invalid web_run arguments: supplied command arrays must contain 1-8 items"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(tool, c.args), c.shown) << c.args.substr(0, 60);
  EXPECT_EQ(service->asked.size(), 1u);  // none of them reached the service
}

TEST(WebRunTool, ReportsAnUnavailableBackendOnlyForValidArguments) {
  WebRunTool tool("c", SearchBackend::unavailable("no search credentials"), {});
  // An empty object holds no operation, and that error wins although the backend is unavailable
  // too, which shows the order of the checks.
  EXPECT_EQ(outcome(tool, "{}"),
            "ToolCallError: Invalid web_run arguments: require 1-8 operations and at most 16 KiB decoded strings");
  EXPECT_EQ(outcome(tool, R"({"time":[{"utc_offset":"+01:00"}]})"),
            "ToolCallError: Search API unavailable: no search credentials");
}

TEST(WebRunTool, PassesServiceFailuresOnAndKeepsTheErrorFlagOfAnAnswer) {
  WebRunTool failing("c",
                     SearchBackend::configured(
                         std::make_shared<ScriptedService>(std::unexpected(WebToolError::grpc("Unauthenticated")))),
                     {});
  // A failed call to the service becomes a tool error.
  EXPECT_EQ(outcome(failing, R"({"time":[{"utc_offset":"+01:00"}]})"),
            "ToolCallError: Search API RPC failed (Unauthenticated)");
  WebRunTool refusing("c", SearchBackend::configured(std::make_shared<ScriptedService>(SearchResult{"blocked", true})),
                      {});
  // A refusal that the service itself answers with stays a successful call, with is_error set
  // inside the JSON.
  EXPECT_EQ(outcome(refusing, R"({"time":[{"utc_offset":"+01:00"}]})"), R"({"is_error":true,"output":"blocked"})");
}

}  // namespace
}  // namespace dovek_tools::search_api
