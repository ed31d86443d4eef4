/*
 * Checks which base URLs endpoint_url accepts and how a PluginError reads and keeps its details.
 * The first test runs a table of URLs through the check; the second builds errors with their
 * factories, compares their texts and causes, and then wraps two of them in the runtime's Error.
 * Both work on plain values and need no server.
 */
#include "dovek-runtime/plugins/plugins.h"

#include <gtest/gtest.h>

#include "dovek-runtime/error.h"
#include "formats/url.h"

namespace dovek_runtime::plugins {
namespace {

TEST(PluginEndpoints, HttpsAnywhereOrPlainHttpToThisMachineWithTheRootPathOnly) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://agents.example", true},
      {"https://agents.example/", true},
      {"https://agents.example:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.5.6.7/", true},
      {"http://[::1]:9000/", true},
      {"http://localhost", true},
      {"http://LOCALHOST:1/", true},
      {"http://128.0.0.1/", false},
      {"http://agents.example/", false},
      {"http://localhost.example/", false},
      {"http://[::2]/", false},
      {"https://user@agents.example/", false},
      {"https://user:pw@agents.example/", false},
      {"https://agents.example/?q", false},
      {"https://agents.example/?", false},
      {"https://agents.example/#f", false},
      {"https://agents.example/v1", false},
      {"https://agents.example//", false},
      {"ftp://agents.example/", false},
      {"ws://localhost/", false},
      {"agents.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = endpoint_url(c.url);
    EXPECT_EQ(r.has_value(), c.accepted) << c.url;
    // One fixed text covers every refusal, so it does not tell which rule the URL broke.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "invalid plugin endpoint; use HTTPS or loopback HTTP") << c.url;
    }
  }
}

TEST(PluginEndpoints, ErrorsReadAsTheirOwnTextsAndKeepTheirCause) {
  EXPECT_EQ(PluginError::invalid_endpoint().source(), std::nullopt);
  auto discovery = PluginError::account_discovery("api error (500): boom");
  EXPECT_EQ(discovery.to_string(), "connected account discovery is unavailable");
  // The cause stays out of to_string(); a caller that wants it shown or logged has to ask
  // source().
  EXPECT_EQ(discovery.source(), "api error (500): boom");
  auto refused = PluginError::connect("connection refused");
  EXPECT_EQ(refused.to_string(), "could not connect to the plugin service");
  EXPECT_EQ(refused.source(), "connection refused");
  EXPECT_EQ(PluginError::request_failed(14).to_string(),
            "plugin service request failed (The service is currently unavailable)");
  EXPECT_EQ(PluginError::request_failed(16).to_string(),
            "plugin service request failed (The request does not have valid authentication credentials)");
  // Here the detail is part of the text, unlike the causes of account_discovery and connect.
  EXPECT_EQ(PluginError::invalid_response("catalog size").to_string(),
            "plugin protocol response is invalid: catalog size");
  // The I/O error's own text, unlike the package library's.
  auto io = PluginError::io(dovek_fs::io::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.to_string(), "No such file or directory (os error 2)");
  // The runtime's error shows the plugin error unchanged and keeps it for its kinds.
  auto wrapped = Error::plugin(PluginError::request_failed(5));
  EXPECT_EQ(wrapped.to_string(), "plugin service request failed (Some requested entity was not found)");
  ASSERT_TRUE(wrapped.as_plugin());
  EXPECT_EQ(wrapped.as_plugin()->code(), 5u);
  // The wrapper hands on the cause of the plugin error it holds.
  EXPECT_EQ(Error::plugin(refused).source(), "connection refused");
}

}  // namespace
}  // namespace dovek_runtime::plugins
