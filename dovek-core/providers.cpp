/*
 * Maps a model id to its vendor by case-sensitive prefix, or by exact match for two ids; other
 * ids, the empty one included, give none.
 */
#include "dovek-core/providers.h"

namespace dovek_core::providers {

std::optional<ModelVendor> provider_for_model(std::string_view model) {
  if (model.starts_with("claude-")) return ModelVendor::Anthropic;
  if (model.starts_with("gpt-")) return ModelVendor::OpenAi;
  if (model == "chat-model-smart" || model == "chat-model-fast") return ModelVendor::OpenAi;
  if (model.starts_with("grok-")) return ModelVendor::XAi;
  return std::nullopt;
}

}  // namespace dovek_core::providers
