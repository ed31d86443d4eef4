#pragma once

// The models a native agent serves and the effort levels each accepts, read from the agent's
// own answers: on an open Codex transport, or by starting the agent for the purpose.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "harness/catalog.h"
#include "harness/error.h"
#include "harness/wire.h"

namespace dovek_harness::transport {
class Rpc;
}

namespace dovek_harness::model_catalog {

using Json = dovek_formats::json::Value;
using catalog::ModelOption;

inline constexpr std::chrono::seconds kDiscoveryDeadline{20};

// One model-list answer of an agent; no two entries share a model.
[[nodiscard]] std::expected<std::vector<ModelOption>, Error> parse(const Json& answer, ExternalAgent wire);
// Effort level names, "off" given as "none".
std::vector<std::string> levels(const Json& value);
// Every page of Codex's model list.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<ModelOption>, Error>> models_for(const transport::Rpc& rpc);
// The arguments an agent is started with for a discovery.
std::vector<std::string> discovery_args(ExternalAgent wire);
// Starts the agent in a new empty temporary folder, asks it for its models within 20 seconds and
// stops it again, whatever came of it.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<ModelOption>, Error>> discover(dovek_async::Executor ex,
                                                                                          dovek_env::Environment env,
                                                                                          std::string id,
                                                                                          std::string version);

}  // namespace dovek_harness::model_catalog
