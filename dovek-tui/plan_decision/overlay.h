#pragma once

// The offer at the end of a planning turn: a few title lines and a boxed, numbered list of four
// decisions. The overlay keeps the plan's text for the host that acts on the decision.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::plan_decision::overlay {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

// What a key asks of the core.
struct KeyOutcome {
  enum class Kind : uint8_t { Continue, Decide, Close };
  Kind kind = Kind::Continue;
  uint8_t decision = 0;  // the chosen option's decision number, for Decide
  friend bool operator==(const KeyOutcome&, const KeyOutcome&) = default;
};

class PlanDecisionOverlay {
 public:
  // The single bold title line "Implement this plan?" over the four decisions.
  explicit PlanDecisionOverlay(std::string body);

  void render(const Rect& area, Buffer& buffer) const;
  KeyOutcome handle_key(const custom_terminal::input::Key& key);
  // The plan's text; the rest of the overlay is dropped.
  std::string into_body() &&;

  const std::vector<Line>& lines() const { return lines_; }
  const selection_view::SelectionView& options() const { return options_; }
  const std::vector<uint8_t>& choices() const { return choices_; }

 private:
  std::vector<Line> lines_;
  selection_view::SelectionView options_;
  std::vector<uint8_t> choices_;
  std::string body_;
};

}  // namespace dovek_tui::plan_decision::overlay
