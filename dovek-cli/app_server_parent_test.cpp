#include "dovek-cli/app_server_parent.h"

#include <gtest/gtest.h>

#include "env/environment.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

TEST(ParentEndpoint, Validation) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/"},
      {"https://api.example.com/", "https://api.example.com/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://localhost:8080", nullptr},
      {"http://api.example.com", nullptr},
      {"https://api.example.com/v1", nullptr},
      {"https://api.example.com/?q", nullptr},
      {"https://api.example.com/#f", nullptr},
      {"https://user@api.example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_parent_endpoint(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, "parent endpoint must be an HTTPS host root (HTTP only for loopback IPs)");
    }
  }
}

TEST(ParentMode, ChecksInOrder) {
  dovek_testing::TempDir home;
  dovek_env::Environment env({{"HOME", home.path().string()}}, home.path());
  AppServerArgs full;
  full.listen = ListenTransport::Stdio;
  full.parent_auth_epoch = 7;
  full.api_url = "https://api.example.com";
  full.search_api_url = "https://search.example.com";
  full.managed_agents_url = "https://agents.example.com";
  full.state_dir = home.path() / "parent-state";

  struct Case {
    std::function<void(AppServerArgs&)> change;
    bool trust;
    std::string error;
  };
  const Case cases[] = {
      {[](AppServerArgs& a) { a.parent_auth_epoch.reset(); }, true, "parent auth epoch is required"},
      {[](AppServerArgs& a) { a.api_url.reset(); }, true, "parent model endpoint is required"},
      {[](AppServerArgs& a) { a.search_api_url.reset(); }, true, "parent search endpoint is required"},
      {[](AppServerArgs& a) { a.managed_agents_url.reset(); }, true, "parent Agents endpoint is required"},
      {[](AppServerArgs& a) { a.image_api_url = "http://images.example.com"; }, true,
       "parent endpoint must be an HTTPS host root (HTTP only for loopback IPs)"},
      {[](AppServerArgs& a) { a.state_dir.reset(); }, true, "parent state directory is required"},
      {[](AppServerArgs& a) { a.parent_socket = "/tmp/p.sock"; }, true, "A parent socket requires --listen unix"},
      {[](AppServerArgs& a) { a.listen = ListenTransport::Unix; }, true, "persistent parent socket is required"},
      {[](AppServerArgs&) {}, false, "workspace is not trusted: "},
      {[](AppServerArgs&) {}, true, "`velmora app-server` is not available yet"},
  };
  for (const auto& c : cases) {
    AppServerArgs a = full;
    c.change(a);
    auto r = parent::run(a, c.trust, env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

}  // namespace
}  // namespace velmora::cmd::app_server
