// The checks that wait on the network or on other programs: connectivity, models and the
// Playwright browser, run together with the git check.

#include <variant>

#include "async/runtime.h"
#include "async/task.h"
#include "async/thread.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/redaction.h"
#include "dovek-auth/token.h"
#include "dovek-cli/doctor/checks.h"
#include "dovek-core/gateway/models.h"
#include "dovek-mcp/browser_runtime.h"
#include "env/environment.h"
#include "formats/record.h"
#include "fs/file.h"
#include "http/client.h"
#include "text/utf8.h"

namespace velmora::cmd::doctor {
namespace {

namespace redaction = dovek_config::redaction;
using dovek_config::Config;

dovek_http::ClientOptions probe_options() {
  return dovek_http::ClientOptions{.connect_timeout = std::chrono::seconds(1), .timeout = std::chrono::seconds(3)};
}

struct Probe {
  Details details;
  Issues issues;
};

std::optional<dovek_auth::token::StoredToken> stored_token(const Context& ctx) {
  auto text = dovek_fs::file::read_regular_file(ctx.paths->auth_file(), {.max_bytes = 1 << 20});
  if (!text) return std::nullopt;
  auto token = dovek_auth::token::decode(*text);
  if (!token) return std::nullopt;
  return std::move(*token);
}

}  // namespace

void probe_endpoint(const dovek_http::Client& client, std::string_view label, std::string_view url, Details& details,
                    Issues& issues) {
  std::string l(label);
  std::string shown = redaction::redact_url(url);
  auto response = client.send(dovek_http::Request{.method = "GET", .url = std::string(url), .headers = {}, .body = ""});
  if (!response) {
    details.push_back(l + ": " + shown + " unreachable");
    issues.push_back(issue(Status::Warning, l + " could not be reached",
                           redaction::redact_value(response.error().to_string()),
                           "check network connectivity, proxy settings, and config.toml"));
    return;
  }
  uint16_t status = response->status();
  details.push_back(l + ": " + shown + " status=" + std::to_string(status));
  if (status >= 500 && status <= 599)
    issues.push_back(issue(Status::Warning, l + " returned a server error", std::to_string(status),
                           "check the configured service health"));
}

Check check_connectivity(const Context& ctx, const Config& config) {
  auto started = Clock::now();
  Details details{env_group_line(
      "proxy",
      {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"},
      *ctx.env)};
  Issues issues;
  dovek_http::Client client(probe_options());
  const auto& dev = config.development;
  const std::pair<std::string_view, std::string> endpoints[] = {
      {"api_url", dev.api_url},
      {"search_api_url", dev.search_api_url},
      {"image_api_url", dev.image_api_url},
      {"storage_api_url", dev.storage_api_url},
      {"managed_agents_url", std::string(config.resolved_managed_agents_url())},
  };
  // All five at once; their lines keep the list's order whatever order they finish in.
  std::vector<Probe> results(std::size(endpoints));
  {
    std::vector<dovek_async::OwnedThread> threads;
    for (size_t i = 0; i < std::size(endpoints); ++i)
      threads.push_back(dovek_async::spawn_thread("doctor-endpoint", [&, i](std::stop_token) {
        probe_endpoint(client, endpoints[i].first, endpoints[i].second, results[i].details, results[i].issues);
      }));
    for (auto& t : threads) t.join();
  }
  for (auto& r : results) {
    for (auto& d : r.details) details.push_back(std::move(d));
    for (auto& i : r.issues) issues.push_back(std::move(i));
  }
  return derived_check("velmora.connectivity", "connectivity", "configured endpoints probed", std::move(details),
                       std::move(issues), std::nullopt, started);
}

Check check_models(const Context& ctx, const Config& config) {
  auto started = Clock::now();
  Details details{"default_model: " + config.default_model};
  Issues issues;
  auto token = stored_token(ctx);
  if (!token) {
    issues.push_back(issue(Status::Warning, "models check skipped because auth is missing", std::nullopt,
                           "run `velmora login`, then rerun `velmora doctor`"));
    return make_check("velmora.models", "models", Status::Warning, "models endpoint not checked", std::move(details),
                      std::move(issues), std::nullopt, started);
  }
  std::string url = config.development.api_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/models";
  dovek_http::Client client(probe_options());
  auto response = client.send(
      dovek_http::Request{.method = "GET",
                          .url = url,
                          .headers = {dovek_http::Header{
                              .name = "Authorization", .value = "Bearer " + token->access_token, .sensitive = true}},
                          .body = ""});
  if (!response) {
    issues.push_back(issue(Status::Warning, "/v1/models could not be reached",
                           redaction::redact_value(response.error().to_string()),
                           "check network connectivity and api_url"));
  } else if (response->status() == 401) {
    issues.push_back(issue(Status::Fail, "/v1/models returned 401", std::nullopt,
                           token->refresh_token
                               ? "normal commands may refresh credentials; run `velmora login` if the problem persists"
                               : "run `velmora login` to refresh credentials"));
  } else if (response->status() < 200 || response->status() > 299) {
    issues.push_back(issue(Status::Warning, "/v1/models returned a non-success status",
                           std::to_string(response->status()), "check api_url and gateway availability"));
  } else {
    auto body = response->text_within(dovek_core::gateway::models::kModelListLimit);
    std::expected<std::vector<dovek_core::gateway::models::Model>, std::string> models =
        body ? [&]() -> std::expected<std::vector<dovek_core::gateway::models::Model>, std::string> {
      auto list = dovek_core::gateway::models::read_model_list(*body);
      if (!list) return std::unexpected(list.error().to_string());
      return std::move(*list);
    }()
        : std::unexpected(body.error().to_string());
    if (!models) {
      issues.push_back(issue(Status::Warning, "/v1/models JSON could not be parsed",
                             redaction::redact_value(models.error()), "check gateway compatibility"));
    } else {
      bool present = false;
      for (const auto& m : *models) present = present || m.id == config.default_model;
      details.push_back("models_count: " + std::to_string(models->size()));
      details.push_back(std::string("default_model_present: ") + (present ? "true" : "false"));
      if (!present)
        issues.push_back(issue(Status::Warning, "default_model was not returned by /v1/models", config.default_model,
                               "run `velmora models` and set a valid default_model"));
    }
  }
  return derived_check("velmora.models", "models", "models endpoint checked", std::move(details), std::move(issues),
                       std::nullopt, started);
}

Check check_playwright(const Context& ctx, const Config& config, bool launch) {
  auto started = Clock::now();
  using dovek_config::mcp::BuiltinBrowserServer;
  using dovek_config::mcp::McpServerSource;
  auto resolved = config.resolve_mcp_servers_lossy_with_config_path(ctx.paths->config_file(), *ctx.env);
  const dovek_config::mcp::ResolvedMcpServerConfig* server = nullptr;
  if (resolved) {
    auto it = resolved->servers.find("playwright");
    if (it != resolved->servers.end()) {
      const auto* b = std::get_if<McpServerSource::Builtin>(&it->second.source.value);
      if (b && b->kind == BuiltinBrowserServer::Playwright) server = &it->second;
    }
  }
  const auto* stdio =
      server ? std::get_if<dovek_config::mcp::ResolvedMcpTransport::Stdio>(&server->transport.value) : nullptr;
  if (!stdio)
    return make_check("velmora.playwright", "playwright", Status::Ok,
                      "Playwright disabled or replaced by a custom provider", {}, {}, std::nullopt, started);
  std::expected<std::string, std::string> ready = std::unexpected(
      dovek_mcp::browser_runtime::BrowserRuntimeError{dovek_mcp::browser_runtime::BrowserRuntimeError::MissingPackage{}}
          .message());
  if (!stdio->args.empty()) {
    dovek_async::Runtime rt(1, 2);
    auto op = dovek_mcp::browser_runtime::check_ready(stdio->args[0], ctx.cwd.value_or("."), stdio->env, {}, launch,
                                                      *ctx.env, rt.blocking_executor());
    auto r = dovek_async::spawn(rt.executor(), std::move(op)).wait();
    if (r) ready = std::move(*r);
    else ready = std::unexpected(r.error().message());
  }
  if (!ready)
    return make_check("velmora.playwright", "playwright", Status::Warning, "Playwright is not ready", {},
                      {issue(Status::Warning, redaction::redact_value(ready.error()))}, std::nullopt, started);
  return make_check("velmora.playwright", "playwright", Status::Ok,
                    launch ? "Playwright launch verified"
                           : "Playwright installed; launch not checked (run `velmora doctor --playwright`)",
                    {"executable: " + *ready}, {}, std::nullopt, started);
}

std::vector<Check> async_checks(const Context& ctx, const Config& config, bool launch) {
  std::vector<Check> out(4);
  {
    dovek_async::OwnedThread threads[] = {
        dovek_async::spawn_thread("doctor-git", [&](std::stop_token) { out[0] = check_git(ctx); }),
        dovek_async::spawn_thread("doctor-net", [&](std::stop_token) { out[1] = check_connectivity(ctx, config); }),
        dovek_async::spawn_thread("doctor-models", [&](std::stop_token) { out[2] = check_models(ctx, config); }),
        dovek_async::spawn_thread("doctor-browser",
                                  [&](std::stop_token) { out[3] = check_playwright(ctx, config, launch); }),
    };
    for (auto& t : threads) t.join();
  }
  return out;
}

}  // namespace velmora::cmd::doctor
