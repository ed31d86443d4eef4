#pragma once

// The tool errors that are one text: the raising module chooses the wording, the message is the
// text itself and there is no cause.

#include <string>

namespace dovek_tools::root_messaging {
struct RootMessagingToolError {
  std::string message_text;
  std::string message() const { return message_text; }
};
}  // namespace dovek_tools::root_messaging

namespace dovek_tools::automation {
struct AutomationUpdateError {
  std::string text;
  // From an error of the cron job store: its display text.
  template <class CronError>
  [[nodiscard]] static AutomationUpdateError from_cron(const CronError& e) {
    return {e.message()};
  }
  std::string message() const { return text; }
};
}  // namespace dovek_tools::automation

namespace dovek_tools::cloud_task {
struct CloudTaskError {
  std::string text;
  std::string message() const { return text; }
};
}  // namespace dovek_tools::cloud_task

namespace dovek_tools::megaplan {
struct MegaplanToolError {
  std::string text;
  std::string message() const { return text; }
};
}  // namespace dovek_tools::megaplan

namespace dovek_tools::megareview {
struct MegareviewToolError {
  std::string text;
  std::string message() const { return text; }
};
}  // namespace dovek_tools::megareview

namespace dovek_tools::read_skill {
struct ReadSkillError {
  std::string text;
  std::string message() const { return text; }
};
}  // namespace dovek_tools::read_skill
