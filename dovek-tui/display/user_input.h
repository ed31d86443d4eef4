#pragma once

// The questions of a request_user_input call and their answers in one shape, whether they came
// live from the server or from a recorded call, and the answers a front end gives by itself when
// the user did not answer in time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/codec_fwd.h"

namespace dovek_formats::json {
class Value;
}

namespace dovek_tui::display::user_input {

inline constexpr std::string_view AUTO_RESOLVED = "(auto-resolved: no response)";

struct Questions {
  std::optional<uint64_t> auto_resolution_ms;
  std::vector<dovek_protocol::v1::UserInputQuestion> questions;

  // A copy of the notification's questions and time, nothing cleaned.
  static Questions from(const dovek_protocol::v1::UserInputRequested& requested);
};

// Keyed by question id, ascending; the shape of UserInputRespondRequest's answers.
struct Answers {
  std::map<std::string, dovek_protocol::v1::UserInputAnswer> answers;

  // Every question answered with AUTO_RESOLVED; a later question wins a shared id.
  static Answers auto_resolved(const Questions& questions);
};

namespace recorded {

inline constexpr size_t kMaxIdBytes = 64;
inline constexpr size_t kMaxHeaderChars = 12;
inline constexpr size_t kMaxQuestionChars = 240;
inline constexpr size_t kMaxLabelChars = 80;
inline constexpr size_t kMaxDescriptionChars = 160;
inline constexpr uint64_t kMinAutoResolutionMs = 60000;
inline constexpr uint64_t kMaxAutoResolutionMs = 240000;

struct RecordedOption {
  std::string label;
  std::string description;
};
struct RecordedQuestion {
  std::string id;
  std::string header;
  std::string question;
  bool is_other = false;
  std::vector<RecordedOption> options;
};
struct RecordedQuestions {
  std::vector<RecordedQuestion> questions;
  std::optional<uint64_t> auto_resolution_ms;
};
struct RecordedAnswer {
  std::vector<std::string> answers;
};
struct RecordedAnswers {
  std::map<std::string, RecordedAnswer> answers;
};

// The arguments of a recorded call with the daemon's limits for asking; none when a rule breaks.
std::optional<Questions> questions(const dovek_formats::json::Value& arguments);
// The result text of a recorded call; none when it is not one answers document.
std::optional<Answers> answers(std::string_view result);

}  // namespace recorded

}  // namespace dovek_tui::display::user_input

DOVEK_DECLARE_CODEC(dovek_tui::display::user_input::recorded::RecordedOption);
DOVEK_DECLARE_CODEC(dovek_tui::display::user_input::recorded::RecordedQuestion);
DOVEK_DECLARE_CODEC(dovek_tui::display::user_input::recorded::RecordedQuestions);
DOVEK_DECLARE_CODEC(dovek_tui::display::user_input::recorded::RecordedAnswer);
DOVEK_DECLARE_CODEC(dovek_tui::display::user_input::recorded::RecordedAnswers);
