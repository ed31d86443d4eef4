/*
 * Turns megareview's flat arguments into either a launch request or a refusal. A start goes
 * through launch_request, which picks one ReviewScope alternative and rejects texts that belong to
 * another scope; status and stop go through validate_control, which wants no scope at all. Neither
 * looks at the action, so the caller must choose the right one. The Plan-mode rule reads the whole
 * record first and then judges its action.
 */
#include "dovek-tools/service/megareview/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"
#include "text/text.h"

namespace dovek_tools::megareview {

namespace {
// Same order as the enumerators of ReviewScopeKind; the codec below is given only the type and
// this list, so change both together.
constexpr std::string_view kScopes[] = {"base_branch", "uncommitted", "commit", "custom"};

// Absent, empty and all-whitespace texts count as the same, so a "   " left in an unused field
// does not spoil a call.
bool field_blank(const std::optional<std::string>& s) { return !s || dovek_text::is_blank(*s); }
}  // namespace

constexpr auto describe(dovek_formats::tag_t<MegareviewArgs>) {
  using namespace dovek_formats;
  using A = MegareviewArgs;
  // The reader lets scope be absent, since status and stop have none; a start without one is
  // refused in launch_request.
  return record<A>(
      "MegareviewArgs",
      def("untracked", &A::untracked)
          .with({.description = "Exact nonignored untracked paths for a working-tree review; requires user consent."}),
      def("action", &A::action)
          .with({.description = "Start a review, inspect the active review, or stop it. Defaults to start.",
                 .one_of = megaplan::kRunActions,
                 .hide_default = true}),
      opt("scope", &A::scope)
          .with({.description = "Review scope. Required when action is start.", .one_of = kScopes, .nullable = true}),
      opt("base_branch", &A::base_branch).with({.description = "Base branch for base_branch scope.", .nullable = true}),
      opt("commit", &A::commit).with({.description = "Commit ref for commit scope.", .nullable = true}),
      opt("instructions", &A::instructions)
          .with({.description = "Review instructions for custom scope; applies to uncommitted changes.",
                 .nullable = true}));
}

dovek_formats::json::Value MegareviewTool::parameters_schema() { return dovek_formats::json_schema<MegareviewArgs>(); }

std::expected<std::string, std::string> validate_scope(std::string_view name,
                                                       const std::optional<std::string>& required,
                                                       const std::optional<std::string>& other_a,
                                                       const std::optional<std::string>& other_b) {
  std::string n(name);
  // Conflicts are reported before a missing value: commit scope with only instructions set answers
  // "has incompatible fields", not "requires commit".
  if (!field_blank(other_a) || !field_blank(other_b))
    return std::unexpected("megareview " + n + " scope has incompatible fields");
  if (field_blank(required)) return std::unexpected("megareview " + n + " scope requires " + n);
  return std::string(dovek_text::trim_white_space(*required));
}

std::expected<MegareviewRequest, std::string> MegareviewTool::launch_request(const MegareviewArgs& args) {
  // Covers both a missing and a null scope, and must precede the dereference in the switch.
  if (!args.scope) return std::unexpected("megareview start requires scope");
  MegareviewRequest request;
  // Each kind needs its own case: one without would go out as the variant's first alternative, a
  // BaseBranch with an empty branch.
  switch (*args.scope) {
    case ReviewScopeKind::Uncommitted:
      if (!field_blank(args.base_branch) || !field_blank(args.commit) || !field_blank(args.instructions)) {
        return std::unexpected("megareview uncommitted scope accepts no scope fields");
      }
      request.scope.value = ReviewScope::Uncommitted{};
      break;
    // The braces keep v local, as a later case label may not jump past its initialisation.
    case ReviewScopeKind::BaseBranch: {
      auto v = validate_scope("base_branch", args.base_branch, args.commit, args.instructions);
      if (!v) return std::unexpected(std::move(v.error()));
      request.scope.value = ReviewScope::BaseBranch{std::move(*v)};
      break;
    }
    case ReviewScopeKind::Commit: {
      auto v = validate_scope("commit", args.commit, args.base_branch, args.instructions);
      if (!v) return std::unexpected(std::move(v.error()));
      request.scope.value = ReviewScope::Commit{std::move(*v)};
      break;
    }
    case ReviewScopeKind::Custom: {
      // The name passed is the field's, not the scope's, so a custom scope without text is told
      // "megareview instructions scope requires instructions".
      auto v = validate_scope("instructions", args.instructions, args.base_branch, args.commit);
      if (!v) return std::unexpected(std::move(v.error()));
      request.scope.value = ReviewScope::Custom{std::move(*v)};
      break;
    }
  }
  // Copied whatever the scope, with order and duplicates kept: b, a, b stays b, a, b.
  request.untracked = args.untracked;
  return request;
}

std::expected<void, std::string> validate_control(const MegareviewArgs& args) {
  // The list and the scope are refused when present, the texts only when not blank: a stop with
  // "commit":"  " passes, with "commit":"x" it fails.
  if (!args.untracked.empty() || args.scope || !field_blank(args.base_branch) || !field_blank(args.commit) ||
      !field_blank(args.instructions)) {
    return std::unexpected("megareview status/stop do not accept scope fields");
  }
  return {};
}

bool allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args) {
  if (!plan_mode) return true;
  // One unreadable field refuses the call, even beside a good action: a stop with scope "weekly"
  // is not allowed. {"action":{"stop":null}} reads as a stop and is.
  auto read = dovek_formats::from_value<MegareviewArgs>(args);
  return read && (read->action == RunAction::Status || read->action == RunAction::Stop);
}

}  // namespace dovek_tools::megareview

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::megareview::ReviewScopeKind, dovek_tools::megareview::kScopes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::megareview::MegareviewArgs);
