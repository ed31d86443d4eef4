#pragma once

// The client of the managed-agents service's REST interface. It is thin and stateless: each
// operation takes the caller's bearer token, sends one request and checks the answer the same
// way; it never retries and never follows a redirect.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-client/error.h"
#include "agents-client/wire.h"
#include "async/fwd.h"
#include "http/client.h"

namespace dovek_agents_client::client {

using error::AgentsError;

class ManagedAgentsClient {
 public:
  // `root_pem`: extra root certificates to trust besides the system's.
  [[nodiscard]] static std::expected<ManagedAgentsClient, AgentsError> with_root_ca(
      std::string_view base_url, std::optional<std::string> root_pem);

  // The base URL without its trailing slashes.
  const std::string& base_url() const { return base_url_; }

  // GET "/v1/mcp-services": the account's managed connectors, malformed entries left out with a
  // warning. Blocks the calling thread for at most 15 seconds.
  [[nodiscard]] std::expected<std::vector<wire::ManagedConnection>, AgentsError> list_mcp_services_blocking(
      const std::string& token) const;
  // The same, run on `blocking`.
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<wire::ManagedConnection>, AgentsError>> list_mcp_services(
      std::string token, dovek_async::Executor blocking) const;

 private:
  ManagedAgentsClient(std::string base_url, dovek_http::Client client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string base_url_;
  dovek_http::Client client_;
};

// The answer when it is a success; otherwise the error it stands for: a redirect (with the
// target's origin when it lies elsewhere), an expired token (401) or an API error with the body.
[[nodiscard]] std::expected<dovek_http::Response, AgentsError> check_response(dovek_http::Response response);

}  // namespace dovek_agents_client::client
