#pragma once

// The reasoning effort a one-shot run asks for, settled against the gateway's model list.

#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>

#include "config/model_options.h"

namespace dovek_config {
struct Config;
}

namespace velmora::cmd::model_caps {

using dovek_config::model_options::ReasoningEffort;

// The effort to use for `model`; a model that refuses the asked-for effort gets its note written
// as one line to `err`. Blocks while the model list is fetched, which a request of `stop` ends
// (the effort then goes unchecked); never fails.
std::optional<ReasoningEffort> resolve_effort_for_run(const std::string& model, const std::string& token,
                                                      const dovek_config::Config& config,
                                                      std::optional<ReasoningEffort> asked, std::FILE* err = stderr,
                                                      std::stop_token stop = {});

}  // namespace velmora::cmd::model_caps
