#include "dovek-cli/cmd/models/command.h"

#include <algorithm>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-auth/refresh.h"
#include "text/terminal.h"
#include "velmora-program/provider_models.h"

namespace velmora::cmd::models {

namespace {

using dovek_core::gateway::models::Model;

void cell(std::string& out, std::string_view text, size_t width) {
  out += text;
  out.append(width > text.size() ? width - text.size() : 0, ' ');
  out += "  ";
}

// A text of the gateway's as it is shown: on one line and driving no terminal.
std::string shown(std::string_view text) {
  std::string out;
  dovek_text::append_controls_escaped(out, text);
  return out;
}

// One model's row as shown, each column's text.
struct Row {
  std::string id, owner, levels, effort;
};

Row row_of(const Model& m) {
  Row r{.id = shown(m.id), .owner = shown(m.owned_by), .levels = "-", .effort = ""};
  if (!m.reasoning_levels.empty()) {
    r.levels.clear();
    for (const auto& level : m.reasoning_levels) r.levels += (r.levels.empty() ? "" : ",") + shown(level);
  }
  if (m.default_reasoning_effort) r.effort = shown(*m.default_reasoning_effort);
  return r;
}

}  // namespace

std::expected<std::vector<Model>, dovek_core::error::DovekError> request_models(const dovek_config::Config& config,
                                                                                std::string token) {
  return velmora_program::provider_models::refresh_provider_models(config, std::move(token));
}

std::string table(const std::vector<Model>& models) {
  size_t id_width = 8;
  size_t owner_width = 5;
  size_t levels_width = 9;
  bool reasoning = false;
  std::vector<Row> rows;
  rows.reserve(models.size());
  for (const auto& m : models) {
    const Row& r = rows.emplace_back(row_of(m));
    id_width = std::max(id_width, r.id.size());
    owner_width = std::max(owner_width, r.owner.size());
    levels_width = std::max(levels_width, r.levels.size());
    reasoning = reasoning || !m.reasoning_levels.empty() || m.default_reasoning_effort;
  }
  std::string out;
  if (!reasoning) {
    cell(out, "MODEL", id_width);
    out += "OWNER\n";
    for (const auto& r : rows) {
      cell(out, r.id, id_width);
      out += r.owner + '\n';
    }
    return out;
  }
  cell(out, "MODEL", id_width);
  cell(out, "OWNER", owner_width);
  cell(out, "REASONING", levels_width);
  out += "DEFAULT\n";
  for (const auto& r : rows) {
    cell(out, r.id, id_width);
    cell(out, r.owner, owner_width);
    cell(out, r.levels, levels_width);
    out += r.effort + '\n';
  }
  return out;
}

dovek_async::Async<std::expected<std::string, velmora_program::CliError>> run(
    const dovek_config::Config& config, std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
    dovek_async::Executor blocking) {
  auto asking = refresher->access_token();
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(velmora_program::CliError(token.error().to_string()));
  auto list = [&](std::string t) {
    return dovek_async::run_blocking(blocking, [&config, t = std::move(t)] { return request_models(config, t); });
  };
  auto calling = dovek_auth::fresh_token::with_fresh_token(
      *token, list,
      [](const auto& answer) {
        return !answer && answer.error().template is<dovek_core::error::DovekError::TokenExpired>();
      },
      [&](std::string refused) {
        return dovek_auth::fresh_token::renewed_token(*refresher, std::move(refused), std::nullopt);
      });
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(velmora_program::CliError(called.error().to_string()));
  auto listed = std::move(*called);
  if (!listed) co_return std::unexpected(velmora_program::CliError(listed.error().to_string()));
  co_return table(*listed);
}

}  // namespace velmora::cmd::models
