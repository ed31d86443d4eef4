#include "desktop/services.h"

#include <gtest/gtest.h>

#include "desktop/factory.h"
#include "dovek-tools/approval.h"

namespace dovek_desktop {
namespace {

namespace json = dovek_formats::json;

std::shared_ptr<DesktopServices> make_services() {
  return std::make_shared<DesktopServices>(
      DesktopServices::Parts{.root = "/nonexistent", .approvals = nullptr, .blocking = nullptr, .engine = {}});
}

json::Value result_with(json::Value login, bool error = false) {
  json::Object r{{"content", json::Value(json::Array{})}, {"_meta", json::Value(json::Object{{"pelkoLogin", login}})}};
  if (error) r.emplace("isError", json::Value(true));
  return json::Value(std::move(r));
}

json::Value login(std::string origin, std::string document) {
  return json::Value(json::Object{{"origin", json::Value(origin)}, {"document", json::Value(document)}});
}

constexpr const char* kDoc = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

TEST(DesktopServicesTest, RecordsOnlySoundLoginRequests) {
  struct Case {
    const char* label;
    json::Value result;
    bool recorded;
  };
  const Case cases[] = {
      {"canonical origin", result_with(login("https://bank.example", kDoc)), true},
      {"non-default port", result_with(login("https://bank.example:8443", kDoc)), true},
      {"plain 32 digits", result_with(login("https://bank.example", "6f9619ff8b86d011b42d00c04fc964ff")), true},
      {"braced", result_with(login("https://bank.example", std::string("{") + kDoc + "}")), true},
      {"urn", result_with(login("https://bank.example", std::string("urn:uuid:") + kDoc)), true},
      {"error result", result_with(login("https://bank.example", kDoc), /*error=*/true), false},
      {"http", result_with(login("http://bank.example", kDoc)), false},
      {"trailing slash", result_with(login("https://bank.example/", kDoc)), false},
      {"default port written", result_with(login("https://bank.example:443", kDoc)), false},
      {"upper-case host", result_with(login("https://Bank.example", kDoc)), false},
      {"path", result_with(login("https://bank.example/login", kDoc)), false},
      {"not a uuid", result_with(login("https://bank.example", "page-7")), false},
      {"origin missing", result_with(json::Value(json::Object{{"document", json::Value(kDoc)}})), false},
      {"not an object", result_with(json::Value("https://bank.example")), false},
      {"no metadata", json::Value(json::Object{{"content", json::Value(json::Array{})}}), false},
  };
  for (const auto& c : cases) {
    auto services = make_services();
    services->record_login("earlier", result_with(login("https://earlier.example", kDoc)));
    services->record_login("call-1", c.result);
    auto got = services->login_request("call-1");
    EXPECT_EQ(got.has_value(), c.recorded) << c.label;
    // A refused request leaves the earlier one in place.
    if (!c.recorded) {
      EXPECT_TRUE(services->login_request("earlier").has_value()) << c.label;
    }
  }
}

TEST(DesktopServicesTest, KeepsOneRequestForItsCallUntilCleared) {
  auto services = make_services();
  services->record_login("a", result_with(login("https://one.example", kDoc)));
  services->record_login("b", result_with(login("https://two.example", std::string("{") + kDoc + "}")));
  EXPECT_FALSE(services->login_request("a"));
  auto b = services->login_request("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->origin, "https://two.example");
  EXPECT_EQ(b->document, std::string("{") + kDoc + "}");  // as received, not normalised
  EXPECT_TRUE(services->login_request("b"));              // asking leaves it in place
  services->clear_login();
  EXPECT_FALSE(services->login_request("b"));
  EXPECT_FALSE(services->pending_login());
}

TEST(DesktopServicesTest, OffGivesNoServices) {
  auto prompter = std::make_shared<const dovek_tools::approval::UnattendedPrompter>();
  EXPECT_EQ(DesktopServices::for_runtime("/tmp", /*enabled=*/false, prompter, nullptr), nullptr);
  EXPECT_EQ(prompter.use_count(), 1);
  auto on = DesktopServices::for_runtime("/tmp", /*enabled=*/true, prompter, nullptr);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->status(), ComputerStatus::Kind::Stopped);
}

TEST(DesktopServicesTest, ReportTellsTheServersState) {
  ReportChannel report;
  EXPECT_EQ(report.status_kind(), ComputerStatus::Kind::Stopped);
  report.send({ComputerReport::Failed{"The bundled REPL process could not be started."}});
  auto failed = report.read([](const ComputerReport& r) { return std::string(status(r).reason); });
  EXPECT_EQ(failed, "The bundled REPL process could not be started.");
  // An open report whose client has gone reads as stopped.
  report.send({ComputerReport::Open{std::weak_ptr<dovek_mcp::client::RmcpClient>()}});
  EXPECT_EQ(report.status_kind(), ComputerStatus::Kind::Stopped);
}

TEST(DesktopServicesTest, ErrorsReadAsTheirSentences) {
  EXPECT_EQ(DesktopError::invalid("invalid engine manifest").message(),
            "Computer-use runtime: invalid engine manifest");
  DesktopError io(dovek_fs::io::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(io.source());
  EXPECT_EQ(DesktopError(DesktopError::Denied{}).message(), "Computer-use approval denied or withdrawn");
  EXPECT_EQ(DesktopError(DesktopError::Interrupted{}).debug(), "Interrupted");
  DesktopError mcp(dovek_mcp::client::error::McpError::Closed{"computer-use"});
  EXPECT_EQ(mcp.message(), "MCP client for 'computer-use' is closed");
}

TEST(DesktopServicesTest, FactoriesComeInOrderWithTheirSchemas) {
  auto services = make_services();
  auto tools = factory::tools(services);
  ASSERT_TRUE(tools) << tools.error().to_string();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0]->definition().name, "js");
  EXPECT_EQ((*tools)[1]->definition().name, "js_reset");
  const auto& js = (*tools)[0]->definition().parameters;
  EXPECT_EQ(js.find("$schema")->as_string(), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(js.find("required")->dump(), R"(["code"])");
  EXPECT_EQ(js.find("properties")->find("timeout_ms")->find("maximum")->as_u64(), 600000u);
  const auto& reset = (*tools)[1]->definition().parameters;
  EXPECT_FALSE(reset.find("required"));
  EXPECT_FALSE(reset.find("additionalProperties"));
  EXPECT_TRUE((*tools)[0]->requires_exclusive_call({}));
  EXPECT_FALSE((*tools)[0]->allowed_in_mode_call(/*read_only_mode=*/true, {}));
}

}  // namespace
}  // namespace dovek_desktop
