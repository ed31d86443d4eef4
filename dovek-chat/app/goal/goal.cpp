/*
 * Parses what follows `/goal` into a GoalArg and formats a reported goal as plain lines. Parsing
 * looks at the first word only; text that matches no keyword form becomes the objective itself.
 */
#include "dovek-chat/app/goal/goal.h"

#include <charconv>

#include "text/utf8.h"

namespace dovek_chat::app::goal {

using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// The first word and the trimmed rest.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  // Expects text without leading blanks, or the word comes out empty: "500 ship it" gives "500"
  // and "ship it".
  auto end = text.find_first_of(kBlanks);
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), dovek_text::trim_white_space(text.substr(end))};
}

// One or more decimal digits after at most one "+", above zero and within 64 bits.
std::optional<uint64_t> budget_of(std::string_view word) {
  // from_chars accepts no "+" itself, so one is removed here; in "++5" the second one still fails.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The end check refuses trailing characters such as the "k" of "12k"; the error code covers
  // overflow and words without digits.
  if (ec != std::errc() || end != word.data() + word.size() || value == 0) return std::nullopt;
  return value;
}

Line plain(std::string text) { return Line({Span{.text = std::move(text)}}); }

}  // namespace

[[nodiscard]] std::expected<GoalArg, std::string> parse_goal_arg(std::string_view text) {
  using Kind = GoalArg::Kind;
  const auto trimmed = dovek_text::trim_white_space(text);
  if (trimmed.empty()) return GoalArg{.kind = Kind::Show};
  auto [word, rest] = first_word(trimmed);
  // These are commands only when they stand alone: "pause the rollout" falls through and is set as
  // an objective.
  if (rest.empty()) {
    if (word == "pause") return GoalArg{.kind = Kind::Pause};
    if (word == "resume") return GoalArg{.kind = Kind::Resume};
    if (word == "clear") return GoalArg{.kind = Kind::Clear};
  }
  // A bare "edit" is valid and carries an empty objective.
  if (word == "edit") return GoalArg{.kind = Kind::Edit, .objective = std::string(rest)};
  if (word == "--tokens") {
    auto [number, objective] = first_word(rest);
    auto budget = budget_of(number);
    // Also reached by "--tokens" alone, where `rest` and so the number are empty, and by "--tokens
    // 500" without an objective.
    if (!budget || objective.empty()) return std::unexpected(std::string(kGoalUsage));
    return GoalArg{.kind = Kind::SetWithBudget, .objective = std::string(objective), .token_budget = *budget};
  }
  // Keeps the whole trimmed text, first word included, with its inner spacing.
  return GoalArg{.kind = Kind::Set, .objective = std::string(trimmed)};
}

std::vector<Line> summary_lines(const std::optional<GoalView>& goal) {
  if (!goal) return {plain("(no goal set)")};
  std::string tokens = "tokens: " + std::to_string(goal->tokens_used);
  // Reads "tokens: 10/500" with a budget of 500, and "tokens: 10" without one.
  if (goal->token_budget) tokens += "/" + std::to_string(*goal->token_budget);
  return {plain("goal: " + goal->status), plain("objective: " + goal->objective),
          plain("turns: " + std::to_string(goal->turns)),
          plain("elapsed: " + std::to_string(goal->time_used_seconds) + "s"), plain(std::move(tokens))};
}

Line goal_set_line(const GoalView& goal) {
  return Line({Span{.text = "goal", .style = Style{.add = dovek_tui::custom_terminal::buffer::modifier::kBold}},
               Span{.text = " set: " + goal.objective}});
}

Line goal_status_line(const GoalView& goal) { return plain("goal: " + goal.status); }

}  // namespace dovek_chat::app::goal
