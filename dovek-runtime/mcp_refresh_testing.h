#pragma once

// Fakes for the managed connector tests: the managed-agents service on 127.0.0.1, with MCP
// endpoints for the connectors it serves, and a credential provider with a script.

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-runtime/credentials.h"

namespace dovek_testing {
class HttpServer;
}

namespace dovek_runtime::mcp_refresh_testing {

// Lists the connections it is given at "/v1/mcp-services"; each connector added with
// `serve_connector` answers MCP at "/v1/mcp-services/<id>/mcp" with one tool, "search".
class FakeManagedAgents {
 public:
  FakeManagedAgents();
  ~FakeManagedAgents();

  std::string base_url() const;
  // The next listings answer with these statuses and bodies in turn, then with `body` of the
  // last `set_connections`.
  void push_listing(unsigned status, std::string body);
  void set_connections(std::string data_json);
  void serve_connector(const std::string& id);
  // Runs inside each listing, before it answers.
  void on_listing(std::function<void()> hook);

  // The bearer tokens of the listings so far, in order.
  std::vector<std::string> listing_tokens() const;
  // The bearer tokens the MCP endpoints received, in order.
  std::vector<std::string> connector_tokens() const;

 private:
  std::unique_ptr<dovek_testing::HttpServer> server_;
  mutable std::mutex mu_;
  std::deque<std::pair<unsigned, std::string>> script_;
  std::string connections_ = "[]";
  std::function<void()> hook_;
  std::vector<std::string> listing_tokens_, connector_tokens_;
};

// Answers the scripted results first, then "tok-<n>" (n counting every request) for its
// account; records the stale token of each request.
class FakeCredentials final : public credentials::CredentialProvider {
 public:
  explicit FakeCredentials(std::string account) : account_(std::move(account)) {}
  [[nodiscard]] dovek_async::Async<std::expected<credentials::AccessCredential, Error>> credential(
      std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override { return account_; }

  void push(std::expected<credentials::AccessCredential, Error> answer);
  std::vector<std::optional<std::string>> requests() const;

 private:
  mutable std::mutex mu_;
  std::string account_;
  mutable std::deque<std::expected<credentials::AccessCredential, Error>> script_;
  mutable std::vector<std::optional<std::string>> requests_;
};

}  // namespace dovek_runtime::mcp_refresh_testing
