#pragma once

// The vendor behind a model id.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovek_core::providers {

enum class ModelVendor : uint8_t { Anthropic, OpenAi, XAi };

std::optional<ModelVendor> provider_for_model(std::string_view model);

}  // namespace dovek_core::providers
