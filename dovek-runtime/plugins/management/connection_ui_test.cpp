/*
 * Checks the choice of link and the error texts with tables, calling the functions directly on a
 * hand-filled Config, with no prompter involved.
 */
#include "dovek-runtime/plugins/management/connection_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"

namespace dovek_runtime::plugins::management::connection_ui {
namespace {

using Kind = ConnectionUrlError::Kind;

// Rows without a configured link exercise the choice by managed-agents address; the others give a
// link and exercise the parse, scheme and credential checks.
TEST(ConnectionsUrl, ConfiguredPageOrTheBuiltInOne) {
  struct Case {
    std::optional<std::string> connections_url;
    std::optional<std::string> managed_agents_url;
    std::expected<std::string, ConnectionUrlError> want;
  };
  auto err = [](Kind k, std::string parser = {}) { return std::unexpected(ConnectionUrlError{k, std::move(parser)}); };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://app.velmora.dev/plugins?tab=connections"},
      {std::nullopt, "  https://agents.velmora.dev\t", "https://app.velmora.dev/plugins?tab=connections"},
      {std::nullopt, " ", "https://app.velmora.dev/plugins?tab=connections"},
      // Another environment has a page of its own that only the configuration can name.
      {std::nullopt, "https://agents.staging.example", err(Kind::NotConfigured)},
      {std::nullopt, "https://agents.velmora.dev/", err(Kind::NotConfigured)},
      {"https://accounts.example/connections", "https://agents.staging.example",
       "https://accounts.example/connections"},
      {"http://127.0.0.2:8080/c", std::nullopt, "http://127.0.0.2:8080/c"},
      {"http://[::1]/c", std::nullopt, "http://[::1]/c"},
      {"http://LocalHost/c", std::nullopt, "http://localhost/c"},
      {"http://128.0.0.1/c", std::nullopt, err(Kind::InsecureScheme)},
      {"http://localhost.example/c", std::nullopt, err(Kind::InsecureScheme)},
      {"http://[::2]/c", std::nullopt, err(Kind::InsecureScheme)},
      {"ftp://127.0.0.1/c", std::nullopt, err(Kind::InsecureScheme)},
      {"https://me@accounts.example/", std::nullopt, err(Kind::Credentials)},
      {"https://:secret@accounts.example/", std::nullopt, err(Kind::Credentials)},
      {"http://me:pw@127.0.0.1/", std::nullopt, err(Kind::Credentials)},
      {"connections", std::nullopt, err(Kind::Invalid, "relative URL without a base")},
      {"", std::nullopt, err(Kind::Invalid, "relative URL without a base")},
  };
  for (const auto& c : cases) {
    dovek_config::Config config;
    // Without a link, `integrations` keeps its default, so the function takes its built-in branch
    // instead of finding an empty setting.
    if (c.connections_url) config.integrations = dovek_config::IntegrationsConfig{.connections_url = c.connections_url};
    config.development.managed_agents_url = c.managed_agents_url;
    // Compares the whole result, so for Invalid the parser's message must match too.
    EXPECT_EQ(connections_url(config), c.want)
        << c.connections_url.value_or("-") << " " << c.managed_agents_url.value_or("-");
  }
}

// For Invalid the parser's text comes through unchanged; the other kinds have fixed sentences.
TEST(ConnectionsUrl, ErrorTexts) {
  const std::pair<ConnectionUrlError, std::string> cases[] = {
      {{Kind::NotConfigured, {}},
       "Set integrations.connections_url to this environment's browser account-management page."},
      {{Kind::Invalid, "invalid port number"}, "invalid port number"},
      {{Kind::InsecureScheme, {}}, "Account management requires HTTPS or loopback HTTP"},
      {{Kind::Credentials, {}}, "Account management URL must not contain credentials"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace dovek_runtime::plugins::management::connection_ui
