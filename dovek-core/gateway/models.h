#pragma once

// The model gateway's listing of its models, read straight from the response body:
//   dovek_formats::from_json<ModelsResponse>(body)
// A repeated key is refused, unknown keys are parsed and dropped, and every error carries its
// position in the body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_options.h"
#include "formats/codec_fwd.h"
#include "formats/errors.h"

namespace dovek_core::gateway::models {

struct Model {
  std::string id;
  std::string owned_by;
  bool deprecated = false;
  std::optional<bool> supports_attachments;  // none: the gateway does not say
  bool supports_tool_result_images = false;
  std::vector<dovek_config::model_options::Speed> supported_serving_modes;
  std::vector<std::string> reasoning_levels;  // effort names as the gateway gives them, unchecked
  std::optional<std::string> default_reasoning_effort;
  std::optional<uint64_t> context_window;
  std::optional<uint64_t> default_max_tokens;

  friend bool operator==(const Model&, const Model&) = default;
};

struct ModelsResponse {
  std::vector<Model> data;

  friend bool operator==(const ModelsResponse&, const ModelsResponse&) = default;
};

// The most of a model list that is read: a gateway may send one without end.
inline constexpr size_t kModelListLimit = 16 * 1024 * 1024;

// A model list given either as the bare array or as the object whose `data` is that array (other
// members dropped); only white space may follow.
[[nodiscard]] std::expected<std::vector<Model>, dovek_formats::ReadError> read_model_list(std::string_view body);

}  // namespace dovek_core::gateway::models

DOVEK_DECLARE_CODEC(dovek_core::gateway::models::Model);
DOVEK_DECLARE_CODEC(dovek_core::gateway::models::ModelsResponse);
