#pragma once

// The model list of the configured provider.

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/gateway/models.h"

namespace dovek_core::gateway::models {

// Resolves the configured model provider (its failure is Configuration) and fetches its list;
// a provider that takes no key is asked without the token. A stop request ends the fetch as
// fetch_model_list says.
[[nodiscard]] std::expected<std::vector<Model>, DovekError> fetch_models(const dovek_config::Config& config,
                                                                         const std::string& token,
                                                                         const chat::retry_open::Sleep& sleep = {},
                                                                         std::stop_token stop = {});

}  // namespace dovek_core::gateway::models
