#pragma once

// `velmora models`: the models the maker's gateway serves the signed-in account, as a table.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/models.h"
#include "velmora-program/error.h"

namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_config {
struct Config;
}

namespace velmora::cmd::models {

// The gateway's list for `token`, as the chat's provider refresh asks for it. Blocking.
[[nodiscard]] std::expected<std::vector<dovek_core::gateway::models::Model>, dovek_core::error::DovekError>
request_models(const dovek_config::Config& config, std::string token);

// Left-aligned columns two spaces apart, widths in bytes: MODEL (at least 8) and OWNER (at least
// 5), and REASONING (at least 9) and DEFAULT only when some model has levels or a default.
std::string table(const std::vector<dovek_core::gateway::models::Model>& models);

// The table; a token the gateway calls expired is refreshed once and the list asked again.
[[nodiscard]] dovek_async::Async<std::expected<std::string, velmora_program::CliError>> run(
    const dovek_config::Config& config, std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
    dovek_async::Executor blocking);

}  // namespace velmora::cmd::models
