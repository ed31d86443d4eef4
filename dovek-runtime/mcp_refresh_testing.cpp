#include "dovek-runtime/mcp_refresh_testing.h"

#include "async/task.h"
#include "formats/json_value.h"
#include "formats/record.h"
#include "testing/http_server.h"

namespace dovek_runtime::mcp_refresh_testing {

namespace {

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

std::string bearer_of(const HttpRequest& r) {
  auto h = r.header("Authorization");
  if (!h) return "";
  return h->starts_with("Bearer ") ? h->substr(7) : *h;
}

// The JSON-RPC id of a request, written as JSON, and its method; no id for a notification.
std::pair<std::optional<std::string>, std::string> rpc_call(const std::string& body) {
  auto msg = dovek_formats::from_json<dovek_formats::json::Value>(body);
  if (!msg) return {std::nullopt, ""};
  const auto* id = msg->find("id");
  const auto* method = msg->find("method");
  return {id ? std::optional(id->dump()) : std::nullopt, method && method->is_string() ? method->as_string() : ""};
}

std::string rpc_result(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

}  // namespace

FakeManagedAgents::FakeManagedAgents() : server_(std::make_unique<dovek_testing::HttpServer>()) {
  server_->on("GET", "/v1/mcp-services", [this](const HttpRequest& r) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      listing_tokens_.push_back(bearer_of(r));
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      auto [status, body] = std::move(script_.front());
      script_.pop_front();
      return HttpResponse::text(status, std::move(body), "application/json");
    }
    return HttpResponse::text(200, R"({"data":)" + connections_ + "}", "application/json");
  });
}

FakeManagedAgents::~FakeManagedAgents() = default;

std::string FakeManagedAgents::base_url() const { return server_->base_url(); }

void FakeManagedAgents::push_listing(unsigned status, std::string body) {
  std::lock_guard lock(mu_);
  script_.emplace_back(status, std::move(body));
}

void FakeManagedAgents::set_connections(std::string data_json) {
  std::lock_guard lock(mu_);
  connections_ = std::move(data_json);
}

void FakeManagedAgents::on_listing(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeManagedAgents::serve_connector(const std::string& id) {
  server_->on("POST", "/v1/mcp-services/" + id + "/mcp", [this](const HttpRequest& r) {
    {
      std::lock_guard lock(mu_);
      connector_tokens_.push_back(bearer_of(r));
    }
    auto [id, method] = rpc_call(r.body);
    if (!id) return HttpResponse::text(202, "");
    if (method == "initialize") {
      auto resp = HttpResponse::text(
          200,
          rpc_result(
              *id,
              R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})"),
          "application/json");
      resp.headers.emplace_back("Mcp-Session-Id", "s-1");
      return resp;
    }
    if (method == "tools/list")
      return HttpResponse::text(200, rpc_result(*id, R"({"tools":[{"name":"search","inputSchema":{}}]})"),
                                "application/json");
    return HttpResponse::text(200, rpc_result(*id, "{}"), "application/json");
  });
}

std::vector<std::string> FakeManagedAgents::listing_tokens() const {
  std::lock_guard lock(mu_);
  return listing_tokens_;
}

std::vector<std::string> FakeManagedAgents::connector_tokens() const {
  std::lock_guard lock(mu_);
  return connector_tokens_;
}

dovek_async::Async<std::expected<credentials::AccessCredential, Error>> FakeCredentials::credential(
    std::optional<std::string> stale) const {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(stale));
  if (!script_.empty()) {
    auto answer = std::move(script_.front());
    script_.pop_front();
    co_return answer;
  }
  co_return credentials::AccessCredential::create("tok-" + std::to_string(requests_.size()), account_);
}

dovek_async::Async<std::expected<void, Error>> FakeCredentials::drain() const {
  co_return std::expected<void, Error>();
}

void FakeCredentials::push(std::expected<credentials::AccessCredential, Error> answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

std::vector<std::optional<std::string>> FakeCredentials::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace dovek_runtime::mcp_refresh_testing
