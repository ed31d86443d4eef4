/*
 * Checks which table a managed connector lands in, what its entry holds and whose token it may
 * use. The insertion tests call insert_connector on empty or prepared tables and then inspect
 * those tables, the registered providers and the log. The last test runs ManagedMcpAuth itself on
 * a runtime with scripted credentials.
 */
#include "dovek-runtime/plugins/connectors.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/mcp_refresh_testing.h"
#include "log/log.h"

namespace dovek_runtime::plugins::connectors {
namespace {

using dovek_config::mcp::McpServerSource;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using mcp_refresh_testing::FakeCredentials;

// An issuer and a user joined by a newline. The foreign account used further down has the same
// issuer and differs in the user alone, so a comparison by issuer would let it through.
const std::string kAccount = "https://issuer.example\nuser-1";

class ConnectorsTest : public ::testing::Test {
 protected:
  // The fake login and the auth object are given the same account, so a token is handed out until
  // a test queues something else.
  std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>(kAccount);
  std::shared_ptr<ManagedMcpAuth> auth_ = std::make_shared<ManagedMcpAuth>(credentials_, kAccount);
  dovek_config::mcp::ResolvedMcpServers servers_;
  dovek_mcp::manager::DiscoveryAuth providers_;
};

TEST_F(ConnectorsTest, AConnectedAccountBecomesAServerWithTheAccountsCredentials) {
  // The base address ends in two slashes, and both must go before the path is added.
  insert_connector("github", "tok-1", "https://agents.example//", servers_, providers_, auth_,
                   {"github", "org-1", "GitHub"});
  ASSERT_EQ(servers_.servers.count("velmora_github"), 1u);
  const ResolvedMcpServerConfig& entry = servers_.servers.at("velmora_github");
  const auto& http = std::get<ResolvedMcpTransport::StreamableHttp>(entry.transport.value);
  EXPECT_EQ(http.url, "https://agents.example/v1/mcp-services/github/mcp");
  EXPECT_EQ(http.bearer_token, "tok-1");
  // The token travels in bearer_token alone; neither a header nor an OAuth setup may compete with
  // it.
  EXPECT_TRUE(http.headers.empty());
  EXPECT_FALSE(http.oauth);
  EXPECT_EQ(entry.startup_timeout_sec, 20u);
  EXPECT_EQ(entry.tool_timeout_sec, 120u);
  // The record lists id, organization, name, whereas the source takes id, name, an empty value,
  // organization. Different texts in each field would expose a swap.
  EXPECT_EQ(entry.source, (McpServerSource{McpServerSource::ManagedConnector{"github", "GitHub", {}, "org-1"}}));
  ASSERT_TRUE(providers_.providers);
  // The very object passed in is registered, not a copy, so the entries share one credential
  // source.
  EXPECT_EQ(providers_.providers->at("velmora_github"), auth_);
  EXPECT_TRUE(servers_.managed.empty());
}

TEST_F(ConnectorsTest, AConnectionNotYetConnectedGetsNoToken) {
  insert_connector("mail", std::nullopt, "http://127.0.0.1:9/", servers_, providers_, auth_, {"mail", {}, ""});
  ASSERT_EQ(servers_.managed.count("velmora_mail"), 1u);
  const auto& http =
      std::get<ResolvedMcpTransport::StreamableHttp>(servers_.managed.at("velmora_mail").transport.value);
  EXPECT_EQ(http.url, "http://127.0.0.1:9/v1/mcp-services/mail/mcp");
  EXPECT_FALSE(http.bearer_token);
  EXPECT_TRUE(servers_.servers.empty());
  // Without a token the provider map is not even created.
  EXPECT_FALSE(providers_.providers);
}

TEST_F(ConnectorsTest, TheUsersOwnServerKeepsItsNameInEveryTable) {
  ResolvedMcpServerConfig mine;
  mine.transport.value = ResolvedMcpTransport::Stdio{"/bin/mine", {}, {}};
  servers_.servers.emplace("velmora_a", mine);
  servers_.invalid.emplace("velmora_b", dovek_config::mcp::InvalidMcpServer{});
  servers_.disabled.emplace("velmora_c", dovek_config::mcp::DisabledMcpServer{});
  dovek_log::Capture log;
  // A token is passed each time, so each connector would land in the servers table if its name
  // were free.
  for (std::string id : {"a", "b", "c"})
    insert_connector(id, "tok", "https://agents.example", servers_, providers_, auth_, {id, {}, ""});
  EXPECT_EQ(servers_.servers.at("velmora_a"), mine);
  EXPECT_EQ(servers_.servers.size(), 1u);
  EXPECT_TRUE(servers_.managed.empty());
  EXPECT_FALSE(providers_.providers);
  size_t warnings = 0;
  // Requiring empty fields pins that the warning carries no further data, such as the connector's
  // name.
  for (const auto& e : log.events())
    if (e.level == dovek_log::Level::Warn && e.target == "dovek_runtime::plugins::connectors" &&
        e.message == "Skipping managed connector that conflicts with a local MCP server" && e.fields.empty())
      ++warnings;
  EXPECT_EQ(warnings, 3u);
}

TEST_F(ConnectorsTest, CredentialsAreOnlyEverTheSessionAccountsToken) {
  dovek_async::Runtime rt{1};
  auto ask = [&](std::optional<std::string> stale) {
    return dovek_async::spawn(rt.executor(), auth_->credential(std::move(stale))).wait();
  };
  auto first = ask(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "tok-1");

  // Queued after the first request, so that one still got tok-1. The two results are then used up
  // in order: a valid token of another user, then a provider failure.
  credentials_->push(*credentials::AccessCredential::create("other-token", "https://issuer.example\nuser-2"));
  credentials_->push(std::unexpected(Error::credential_provider("the parent went away")));
  for (int i = 0; i < 2; ++i) {
    auto refused = ask("tok-1");
    ASSERT_FALSE(refused);
    // Both refusals read the same, so a caller cannot tell a foreign account from a provider that
    // failed.
    EXPECT_EQ(refused.error().message(),
              "MCP server 'Velmora connections' requires authentication. Run `velmora mcp login Velmora connections` "
              "or authenticate from `/mcp`.");
  }
  auto asked = credentials_->requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], "tok-1");  // the rejected token is passed on unchanged
}

}  // namespace
}  // namespace dovek_runtime::plugins::connectors
