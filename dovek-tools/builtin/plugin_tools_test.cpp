// The plugin and service-connection tools through the call frame of the registry's tools, against
// an in-memory plugin management that records what reached it.
#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/plugin_management.h"
#include "dovek-tools/spawn_testing.h"

namespace dovek_tools {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
using plugin_management::ToolAnswer;

// Each method records its arguments and gives back the prepared answer, whatever was asked. The
// brackets make an empty argument visible, as in "search []".
class FakeManagement final : public plugin_management::PluginManagement {
 public:
  dovek_async::Async<ToolAnswer> request_connection(std::string service_id, std::string reason,
                                                    CancelToken) const override {
    seen.push_back("connect [" + service_id + "] [" + reason + "]");
    co_return answer;
  }
  dovek_async::Async<ToolAnswer> search(std::string query, CancelToken) const override {
    seen.push_back("search [" + query + "]");
    co_return answer;
  }
  dovek_async::Async<ToolAnswer> request_install(std::string plugin_id, std::string revision, std::string reason,
                                                 CancelToken) const override {
    seen.push_back("install [" + plugin_id + "] [" + revision + "] [" + reason + "]");
    co_return answer;
  }
  ToolAnswer answer;
  // Mutable because the interface's methods are const.
  mutable std::vector<std::string> seen;
};

class PluginTools : public ::testing::Test {
 protected:
  // Builds the tool from its factory and hands it the argument text itself, not a parsed value as
  // dispatch would. Duplicate keys, key order and column numbers therefore reach the tool's own
  // reader unchanged. Success and error both come back as one string, an error with its kind in
  // front. The registry stays alive until the blocking run has ended.
  std::string call(std::shared_ptr<const plugin_management::PluginManagement> service, const std::string& tool,
                   const std::string& args) {
    registry::ToolContext ctx;
    ctx.plugins = std::move(service);
    auto r = dispatch_testing::registry(std::move(ctx));
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    auto built = r.factories().at(tool)->build(r.context(), tx, registry::ToolCallArtifacts("call-1"));
    // The artifacts and the channel belong to this one call, so a tool is built anew each time.
    auto out = spawn_testing::run(built->call(args));
    return out ? *out : out.error().to_string();
  }
  std::shared_ptr<FakeManagement> service = std::make_shared<FakeManagement>();
};

TEST_F(PluginTools, PassTheirArgumentsAndTheAnswer) {
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  // The keys are out of order on purpose: the expected text has them sorted, and without spaces.
  const Value listing =
      Object{{"results", dovek_formats::json::Array{Object{{"plugin_id", "git"}}}}, {"next", Value()}, {"count", 1}};
  struct Row {
    std::string tool, args;
    ToolAnswer answer;
    std::string want;
    std::vector<std::string> seen;
  };
  // An empty list of recorded calls means that the arguments were refused before the management
  // was reached. A missing query and a null one both arrive as an empty string. An answer that is
  // a JSON string comes back as its bare text, while other values come back as JSON. Columns count
  // in the text as given: the second "plugin_id" key ends at column 28.
  const std::vector<Row> rows = {
      {"list_available_plugins_to_install",
       "{}",
       listing,
       R"({"count":1,"next":null,"results":[{"plugin_id":"git"}]})",
       {"search []"}},
      {"list_available_plugins_to_install",
       R"({"query":"git hub"})",
       Value("two \"results\""),
       "two \"results\"",
       {"search [git hub]"}},
      {"list_available_plugins_to_install", R"({"query":null})", Value(Object{}), "{}", {"search []"}},
      {"list_available_plugins_to_install",
       R"({"query":"x"})",
       std::unexpected(std::string("Search query is limited")),
       "ToolCallError: Search query is limited",
       {"search [x]"}},
      {"list_available_plugins_to_install",
       R"({"q":"x"})",
       Value(),
       "JsonError: unknown field `q`, expected `query` at line 1 column 4",
       {}},
      {"request_plugin_install",
       R"({"plugin_id":"git","revision":"r1","reason":"needs git"})",
       Value(Object{{"status", "denied"}}),
       R"({"status":"denied"})",
       {"install [git] [r1] [needs git]"}},
      {"request_plugin_install",
       R"({"plugin_id":"git","revision":"r1"})",
       Value(),
       "JsonError: missing field `reason` at line 1 column 35",
       {}},
      {"request_plugin_install",
       R"({"plugin_id":"git","revision":"r1","reason":"r","force":true})",
       Value(),
       "JsonError: unknown field `force`, expected one of `plugin_id`, `revision`, `reason` at line 1 column 55",
       {}},
      {"request_plugin_install",
       R"({"plugin_id":"a","plugin_id":"b","revision":"r","reason":"r"})",
       Value(),
       "JsonError: duplicate field `plugin_id` at line 1 column 28",
       {}},
      {"request_service_connection",
       R"({"service_id":"github","reason":"open a PR"})",
       Value(Object{{"status", "connected"}, {"service_id", "github"}}),
       R"({"service_id":"github","status":"connected"})",
       {"connect [github] [open a PR]"}},
      {"request_service_connection",
       R"({"service_id":"github"})",
       Value(),
       "JsonError: missing field `reason` at line 1 column 23",
       {}},
      {"request_service_connection",
       R"({"service_id":"s","reason":"r"})",
       std::unexpected(std::string("Unknown service")),
       "ToolCallError: Unknown service",
       {"connect [s] [r]"}},
  };
  for (const Row& row : rows) {
    // The fake is shared by all rows, so its record is emptied and its answer replaced before each
    // call.
    service->seen.clear();
    service->answer = row.answer;
    EXPECT_EQ(call(service, row.tool, row.args), row.want) << row.tool << " " << row.args;
    EXPECT_EQ(service->seen, row.seen) << row.tool << " " << row.args;
  }
}

TEST_F(PluginTools, NameTheirOwnRecordsWhenArgumentsDoNotRead) {
  const std::pair<std::string, std::string> rows[] = {
      {"list_available_plugins_to_install",
       "JsonError: invalid type: integer `5`, expected struct PluginSearchArgs at line 1 column 1"},
      {"request_plugin_install",
       "JsonError: invalid type: integer `5`, expected struct PluginInstallArgs at line 1 column 1"},
      {"request_service_connection",
       "JsonError: invalid type: integer `5`, expected struct ServiceConnectionArgs at line 1 column 1"},
  };
  // The text 5 is valid JSON but not a record, so the error names the record that the tool reads
  // its arguments into.
  for (const auto& [tool, want] : rows) EXPECT_EQ(call(service, tool, "5"), want) << tool;
  // An array is read as the record's fields in order, so two elements fail on their number and not
  // on their type. Column 9 is the closing bracket.
  EXPECT_EQ(call(service, "request_plugin_install", R"(["p","r"])"),
            "JsonError: invalid length 2, expected struct PluginInstallArgs with 3 elements at line 1 column 9");
  // None of these calls got as far as the management.
  EXPECT_TRUE(service->seen.empty());
}

TEST_F(PluginTools, WithoutAServiceEachAnswersItsSentence) {
  struct Row {
    std::string tool, args, want;
  };
  // Without a service, discovery is an error, while the two requests succeed with a status that
  // sends the model to interactive chat. The last row shows that the arguments are still read
  // first: a missing field is reported before the absent service matters.
  for (const Row& row : std::vector<Row>{
           {"list_available_plugins_to_install", "{}",
            "ToolCallError: Plugin discovery requires Velmora authentication"},
           {"request_plugin_install", R"({"plugin_id":"p","revision":"r","reason":"x"})",
            R"({"message":"Use interactive chat to request installation; do not use shell as a fallback.",)"
            R"("status":"approval_required"})"},
           {"request_service_connection", R"({"service_id":"s","reason":"x"})",
            R"({"message":"Use interactive root chat to connect an account. Do not use shell or ask for credentials.",)"
            R"("status":"approval_required"})"},
           {"request_service_connection", R"({"reason":"x"})",
            "JsonError: missing field `service_id` at line 1 column 14"},
       })
    EXPECT_EQ(call(nullptr, row.tool, row.args), row.want) << row.tool;
}

}  // namespace
}  // namespace dovek_tools
