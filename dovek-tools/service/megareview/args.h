#pragma once

// What the model sees and sends for megareview, the launch request a start makes of it, and its
// Plan-mode rule.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovek-tools/service/megaplan/args.h"
#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::megareview {

inline constexpr std::string_view kName = "megareview";
inline constexpr std::string_view kDescription =
    "Start, inspect, or stop a detached cloud multi-agent review. Use only for explicit megareview or "
    "parallel-review requests; complete findings return automatically to the parent model.";

using megaplan::RunAction;

enum class ReviewScopeKind : uint8_t { BaseBranch, Uncommitted, Commit, Custom };

struct MegareviewArgs {
  std::vector<std::string> untracked;
  RunAction action = RunAction::Start;
  std::optional<ReviewScopeKind> scope;
  std::optional<std::string> base_branch;
  std::optional<std::string> commit;
  std::optional<std::string> instructions;
  friend bool operator==(const MegareviewArgs&, const MegareviewArgs&) = default;
};

struct ReviewScope {
  struct BaseBranch {
    std::string branch;
    friend bool operator==(const BaseBranch&, const BaseBranch&) = default;
  };
  struct Uncommitted {
    friend bool operator==(const Uncommitted&, const Uncommitted&) = default;
  };
  struct Commit {
    std::string commit;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Custom {
    std::string instructions;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  std::variant<BaseBranch, Uncommitted, Commit, Custom> value;
  friend bool operator==(const ReviewScope&, const ReviewScope&) = default;
};

struct MegareviewRequest {
  ReviewScope scope;
  std::vector<std::string> untracked;
  friend bool operator==(const MegareviewRequest&, const MegareviewRequest&) = default;
};

struct MegareviewTool {
  static dovek_formats::json::Value parameters_schema();
  // The launch request of a start; `action` is not looked at. Errors are plain texts.
  [[nodiscard]] static std::expected<MegareviewRequest, std::string> launch_request(const MegareviewArgs& args);
};

// The required field trimmed, when the other two are blank; else the scope's error text.
[[nodiscard]] std::expected<std::string, std::string> validate_scope(std::string_view name,
                                                                     const std::optional<std::string>& required,
                                                                     const std::optional<std::string>& other_a,
                                                                     const std::optional<std::string>& other_b);

// megareview in Plan mode: only status and stop of arguments that read in full.
bool allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args);

}  // namespace dovek_tools::megareview

DOVEK_DECLARE_CODEC(dovek_tools::megareview::ReviewScopeKind);
DOVEK_DECLARE_CODEC(dovek_tools::megareview::MegareviewArgs);

namespace dovek_tools::megareview {
// status and stop carry no scope: nothing in `untracked`, no `scope`, and blank scope texts.
[[nodiscard]] std::expected<void, std::string> validate_control(const MegareviewArgs& args);
}  // namespace dovek_tools::megareview
