#pragma once

// The result of one tool call and the answer to one approval prompt.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "execution-contracts/plans.h"
#include "execution-contracts/proposed_plan.h"
#include "session-store/records/canvas.h"
#include "session-store/records/format/images.h"
#include "session-store/records/shell_command.h"

namespace dovek_execution_contracts::outcome {

// Immutable and reference-counted: copies of an outcome share one buffer.
using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::string>;

inline SharedText share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

struct ToolImage {
  std::string mime_type;  // as the tool reported it, e.g. "image/png"
  SharedBytes data;
  std::optional<dovek_session_store::format::ImageDetail> detail;
};

struct ToolOutcomeEvent {
  struct PlanUpdated {
    plans::PlanUpdate update;  // normalised
  };
  struct PlanProposed {
    proposed_plan::ProposedPlan plan;
  };
  std::variant<PlanUpdated, PlanProposed> value;
};

struct ToolOutcome {
  SharedText content;        // never null
  SharedText model_content;  // null when absent: the model then sees `content`
  bool is_error = false;
  std::vector<ToolImage> images;
  std::vector<std::filesystem::path> touched_paths;
  std::vector<std::string> committed_changes;
  std::optional<dovek_session_store::shell_command::ShellCommand> shell_command;
  std::optional<dovek_session_store::canvas::CanvasReference> canvas;
  std::optional<ToolOutcomeEvent> event;
  uint8_t ui_hidden_suffix_lines = 0;

  static ToolOutcome ok(std::string content);
  static ToolOutcome error(std::string content);

  const std::string& text() const { return *content; }
};

enum class ApprovalDecision : uint8_t { Approve, Deny };

}  // namespace dovek_execution_contracts::outcome
