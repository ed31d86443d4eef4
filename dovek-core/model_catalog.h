#pragma once

// The models a picker offers: the built-in table filtered by the gateway's listing, or what a
// local Ollama server reports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-core/gateway/models.h"

namespace dovek_core::model_catalog {

using gateway::models::Model;

struct PickerModel {
  Model model;
  std::string provider;
  std::string label;
  std::string description;
  friend bool operator==(const PickerModel&, const PickerModel&) = default;
};

// Built-in rows in table order, kept when the listing offers them (all of them, with built-in
// capabilities, when no listing is at hand); deprecated models left out.
std::vector<PickerModel> picker_models(const std::optional<std::vector<Model>>& gateway);

// The first built-in row of exactly `id`, described from the listing's entry when a listing is at
// hand (none when it lacks the model) and from the row alone otherwise; `provider` is the asker's.
std::optional<PickerModel> picker_model(std::string_view id, const std::optional<std::vector<Model>>& listing,
                                        const std::string& provider);

std::vector<PickerModel> picker_models_for_provider(const std::optional<std::vector<Model>>& models, bool ollama,
                                                    const std::string& provider_name);

}  // namespace dovek_core::model_catalog
