#pragma once

// The model list of the configured provider.

#include <expected>
#include <string>
#include <vector>

#include "config/config.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/gateway/models.h"

namespace dovek_core::gateway::models {

// Resolves the configured model provider (its failure is Configuration) and fetches its list;
// a provider that takes no key is asked without the token.
[[nodiscard]] std::expected<std::vector<Model>, DovekError> fetch_models(const dovek_config::Config& config,
                                                                         const std::string& token,
                                                                         const chat::retry_open::Sleep& sleep = {});

}  // namespace dovek_core::gateway::models
