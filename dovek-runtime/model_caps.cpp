#include "dovek-runtime/model_caps.h"

#include <algorithm>

#include "dovek-core/gateway/models.h"
#include "dovek-core/session/side_conversations/side_setup.h"
#include "text/debug.h"

namespace dovek_runtime::model_caps {

namespace {

// Each level in its debug form: a quotation mark or a control character the gateway put in one
// is escaped, so the list stays one list of quoted strings and a terminal shows no live control
// sequence.
std::string levels_text(const std::vector<std::string>& levels) {
  std::string out = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ", ";
    out += dovek_text::debug_quoted(levels[i]);
  }
  return out + "]";
}

}  // namespace

EffortOutcome resolve_effort(const std::string& model, std::optional<ReasoningEffort> asked, const ModelLister& list) {
  if (auto forced = dovek_core::session::side_setup::forced_effort(model)) return Checked{*forced};
  if (!asked) return Unchecked{std::nullopt};
  auto models = list ? list() : std::nullopt;
  if (!models) return Unchecked{asked};
  auto entry = std::find_if(models->begin(), models->end(), [&](const auto& m) { return m.id == model; });
  if (entry == models->end()) return Unchecked{asked};
  const auto& levels = entry->reasoning_levels;
  std::string r(asked->name());
  if (std::find(levels.begin(), levels.end(), r) != levels.end()) return Checked{*asked};
  std::string head = "note: " + model + " does not support ";
  if (levels.empty()) return Unsupported{levels, head + "reasoning; ignoring reasoning_effort=" + r, std::nullopt};
  head += "reasoning_effort=" + r + " (allowed: " + levels_text(levels) + "); ";
  if (entry->default_reasoning_effort) {
    auto d = ReasoningEffort::from_str(*entry->default_reasoning_effort);
    if (d && std::find(levels.begin(), levels.end(), std::string(d->name())) != levels.end())
      return Unsupported{levels, head + "using default_reasoning_effort=" + std::string(d->name()), *d};
  }
  return Unsupported{levels, head + "using the server default", std::nullopt};
}

}  // namespace dovek_runtime::model_caps
