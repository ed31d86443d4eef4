/*
 * Runs two table-driven tests: one on which responses count as redirects and what origin they
 * suggest, the other on which URLs may carry the token.
 */
#include "dovek-core/api_http.h"

#include <gtest/gtest.h>

namespace dovek_core::api_http {
namespace {

TEST(RedirectError, Suggestions) {
  const std::string base = "https://api.velmora.ai/v1/chat/completions";
  struct Case {
    uint16_t status;
    std::optional<std::string> location;
    std::optional<std::string> suggestion;
    // Defaults to true, so only the rows outside 3xx have to spell out false.
    bool redirect = true;
  };
  // An origin is scheme, host and port: going from https to http or adding port 8443 gives a
  // suggestion, while 443 is the https default and is dropped from it. A relative, ftp or
  // malformed location still reports a redirect, but without a suggestion.
  const Case cases[] = {
      {200, "https://other.example/x", std::nullopt, false},
      {299, std::nullopt, std::nullopt, false},
      {400, "https://other.example/x", std::nullopt, false},
      {302, "/v2/chat", std::nullopt},
      {302, "https://other.example/a/b?c", "https://other.example"},
      {301, "https://other.example:443/a", "https://other.example"},
      {307, "http://api.velmora.ai/v1", "http://api.velmora.ai"},
      {308, "https://api.velmora.ai:8443/", "https://api.velmora.ai:8443"},
      {304, std::nullopt, std::nullopt},
      {302, "ftp://other.example/", std::nullopt},
      {302, "https://other.example/\xc3\xa9", std::nullopt},
      {302, "https://other.example/\x01", std::nullopt},
      {302, "https://other.example/\tx", "https://other.example"},
      {302, "http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = redirect_error(c.status, base, c.location);
    ASSERT_EQ(e.has_value(), c.redirect) << c.status << " " << c.location.value_or("-");
    // The non-redirect rows end here, having no error to inspect.
    if (!e) continue;
    const auto* r = e->get<DovekError::ApiUrlRedirect>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->suggested_api_url, c.suggestion) << c.location.value_or("-");
  }
}

}  // namespace
}  // namespace dovek_core::api_http

namespace dovek_core::api_http {
namespace {

TEST(PlainHttpCredentialError, OnlyLoopbackMayUsePlainHttp) {
  struct Case {
    const char* url;
    bool refused;
  };
  // 127.0.0.1.example.com starts like a loopback address but is an ordinary host name, so a mere
  // prefix match would fail its row.
  const Case cases[] = {
      {"https://api.velmora.ai/v1/models", false},
      {"http://127.0.0.1:8080/v1", false},
      {"http://127.1.2.3/v1", false},
      {"http://[::1]:9/v1", false},
      {"http://localhost:11434/v1", false},
      {"http://LOCALHOST/v1", false},
      {"http://api.velmora.ai/v1", true},
      {"http://10.0.0.5/v1", true},
      {"http://127.0.0.1.example.com/v1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_http_credential_error(c.url).has_value(), c.refused) << c.url;
  // The message names the host alone, without scheme or path.
  EXPECT_EQ(plain_http_credential_error("http://gw.example.com/")->to_string(),
            "config error: refusing to send the access token over plain http to gw.example.com; set an https "
            "api_url");
}

}  // namespace
}  // namespace dovek_core::api_http
