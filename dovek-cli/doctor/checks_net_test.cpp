#include <gtest/gtest.h>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/doctor/checks.h"
#include "env/environment.h"
#include "http/client.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace velmora::cmd::doctor {
namespace {

using dovek_testing::HttpResponse;
using dovek_testing::HttpServer;

dovek_http::Client client() {
  return dovek_http::Client(
      dovek_http::ClientOptions{.connect_timeout = std::chrono::seconds(1), .timeout = std::chrono::seconds(3)});
}

uint16_t closed_port() {
  HttpServer gone;
  return gone.port();
}

TEST(DoctorEndpoint, DownServerErrorClientErrorAndRedaction) {
  HttpServer server;
  server.on("GET", "/503", [](const auto&) { return HttpResponse::text(503, "down"); });
  server.on("GET", "/401", [](const auto&) { return HttpResponse::text(401, "who"); });
  Details details;
  Issues issues;
  auto c = client();
  probe_endpoint(c, "api_url", server.base_url() + "/503", details, issues);
  probe_endpoint(c, "search_api_url", server.base_url() + "/401", details, issues);
  std::string down = "http://user:pw@127.0.0.1:" + std::to_string(closed_port()) + "/";
  probe_endpoint(c, "image_api_url", down, details, issues);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_TRUE(details[0].ends_with("/503 status=503"));
  EXPECT_TRUE(details[1].ends_with("/401 status=401"));
  EXPECT_TRUE(details[2].ends_with(" unreachable"));
  EXPECT_EQ(details[2].find("pw"), std::string::npos) << details[2];
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].cause, "api_url returned a server error");
  EXPECT_EQ(issues[0].measured, "503");
  EXPECT_EQ(issues[1].cause, "image_api_url could not be reached");
  EXPECT_EQ(issues[1].measured->find("pw"), std::string::npos) << *issues[1].measured;
}

TEST(DoctorEndpoint, SlowServerTimesOut) {
  HttpServer server;
  server.on("GET", "/slow", [](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return HttpResponse::text(200, "late");
  });
  Details details;
  Issues issues;
  auto c = dovek_http::Client(dovek_http::ClientOptions{.timeout = std::chrono::milliseconds(300)});
  probe_endpoint(c, "api_url", server.base_url() + "/slow", details, issues);
  EXPECT_TRUE(details.at(0).ends_with(" unreachable"));
  EXPECT_EQ(issues.at(0).cause, "api_url could not be reached");
}

class DoctorModels : public ::testing::Test {
 protected:
  dovek_testing::TempHome home;
  dovek_config::paths::Paths paths = *dovek_config::paths::Paths::from_root(home.state_root());
  dovek_env::Environment env;
  Context ctx{.paths = &paths, .env = &env, .cwd = home.home(), .cwd_error = {}};
  HttpServer server;
  dovek_config::Config config;
  void SetUp() override {
    config.development.api_url = server.base_url() + "//";
    config.default_model = "m1";
  }
  void sign_in(bool refresh) {
    dovek_testing::write_file(
        paths.auth_file(),
        std::string(R"({"access_token":"tok","refresh_token":)") + (refresh ? "\"r\"" : "null") +
            R"(,"expires_at":{"secs_since_epoch":0,"nanos_since_epoch":0},"issuer":"i","audience":"a"})");
  }
};

TEST_F(DoctorModels, WithoutSignInNothingIsSent) {
  auto got = check_models(ctx, config);
  EXPECT_EQ(got.summary, "models endpoint not checked");
  EXPECT_EQ(got.status, Status::Warning);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DoctorModels, AnswersOfTheGateway) {
  sign_in(true);
  struct Case {
    unsigned status;
    std::string body;
    Status want;
    std::vector<std::string> tail;
    std::string cause;
  } cases[] = {
      {200, R"([{"id":"m1"},{"id":"m2"}])", Status::Ok, {"models_count: 2", "default_model_present: true"}, ""},
      {200,
       R"({"object":"list","data":[]})",
       Status::Warning,
       {"models_count: 0", "default_model_present: false"},
       "default_model was not returned by /v1/models"},
      {200, R"({"data":[]} x)", Status::Warning, {}, "/v1/models JSON could not be parsed"},
      {200, R"({"object":"list"})", Status::Warning, {}, "/v1/models JSON could not be parsed"},
      {401, "", Status::Fail, {}, "/v1/models returned 401"},
      {500, "", Status::Warning, {}, "/v1/models returned a non-success status"},
  };
  for (const auto& c : cases) {
    server.on("GET", "/v1/models", [&](const dovek_testing::HttpRequest& req) {
      EXPECT_EQ(req.header("Authorization"), "Bearer tok");
      return HttpResponse::text(c.status, c.body, "application/json");
    });
    auto got = check_models(ctx, config);
    EXPECT_EQ(got.status, c.want) << c.body;
    EXPECT_EQ(got.summary, "models endpoint checked");
    std::vector<std::string> tail(got.details.begin() + 1, got.details.end());
    EXPECT_EQ(tail, c.tail) << c.body;
    if (!c.cause.empty()) {
      EXPECT_EQ(got.issues.at(0).cause, c.cause) << c.body;
    }
  }
  EXPECT_EQ(server.requests().back().path, "/v1/models") << "trailing slashes of api_url are dropped";
}

TEST_F(DoctorModels, AListWithoutEndIsUnreadableAtItsBound) {
  sign_in(false);
  dovek_testing::EndlessBody peer(200, "application/json", std::string(65536, ' '));
  config.development.api_url = peer.base_url();
  auto got = check_models(ctx, config);
  EXPECT_EQ(got.status, Status::Warning);
  ASSERT_EQ(got.issues.size(), 1u);
  EXPECT_EQ(got.issues[0].cause, "/v1/models JSON could not be parsed");
  EXPECT_NE(got.issues[0].measured.value_or("").find("response body exceeds 16777216 bytes"), std::string::npos)
      << got.issues[0].measured.value_or("");
}

TEST_F(DoctorModels, PlaywrightDisabledIsOk) {
  auto got = check_playwright(ctx, config, false);
  EXPECT_EQ(got.status, Status::Ok);
  EXPECT_EQ(got.summary, "Playwright disabled or replaced by a custom provider");
}

}  // namespace
}  // namespace velmora::cmd::doctor
