#pragma once

// Which reasoning effort a request for a model carries: the asked-for effort when the gateway's
// model list accepts it, else a one-line note and a fallback. Never fails: without the list the
// asked-for effort goes as it is.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model_options.h"

namespace dovek_core::gateway::models {
struct Model;
}

namespace dovek_runtime::model_caps {

using dovek_config::model_options::ReasoningEffort;

struct Unchecked {
  std::optional<ReasoningEffort> effort;
  friend bool operator==(const Unchecked&, const Unchecked&) = default;
};
struct Checked {
  ReasoningEffort effort;
  friend bool operator==(const Checked&, const Checked&) = default;
};
struct Unsupported {
  std::vector<std::string> allowed;
  std::string note;
  std::optional<ReasoningEffort> fallback;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
using EffortOutcome = std::variant<Unchecked, Checked, Unsupported>;

// The gateway's model list, or none when it cannot be read. It blocks: callers run
// resolve_effort on the blocking pool.
using ModelLister = std::function<std::optional<std::vector<dovek_core::gateway::models::Model>>()>;

EffortOutcome resolve_effort(const std::string& model, std::optional<ReasoningEffort> asked, const ModelLister& list);

}  // namespace dovek_runtime::model_caps
