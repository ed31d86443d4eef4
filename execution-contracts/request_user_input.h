#pragma once

// The questions of one request_user_input call, the answers to them, and the checks that make
// model-written questions fit for a prompt.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_execution_contracts::request_user_input {

inline constexpr size_t kMaxQuestions = 3;
inline constexpr size_t kMaxIdChars = 64;
inline constexpr size_t kMaxHeaderChars = 12;
inline constexpr size_t kMaxQuestionChars = 240;
inline constexpr size_t kMinOptions = 2;
inline constexpr size_t kMaxOptions = 3;
inline constexpr size_t kMaxLabelChars = 80;
inline constexpr size_t kMaxDescriptionChars = 160;
inline constexpr uint64_t kMinAutoResolutionMs = 60'000;
inline constexpr uint64_t kMaxAutoResolutionMs = 240'000;
inline constexpr std::string_view kAutoResolvedAnswer = "(auto-resolved: no response)";

struct RequestUserInputQuestionOption {
  std::string label;
  std::string description;
  friend bool operator==(const RequestUserInputQuestionOption&, const RequestUserInputQuestionOption&) = default;
};

struct RequestUserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  bool is_other = false;  // "isOther"
  std::vector<RequestUserInputQuestionOption> options;
  friend bool operator==(const RequestUserInputQuestion&, const RequestUserInputQuestion&) = default;
};

struct RequestUserInputValidationError;

struct RequestUserInputArgs {
  std::vector<RequestUserInputQuestion> questions;
  std::optional<uint64_t> auto_resolution_ms;  // "autoResolutionMs"

  // The first failing rule wins; on success every text is collapsed and trimmed, every
  // question offers "Other" and the window is clamped into 60,000 to 240,000.
  [[nodiscard]] static std::expected<RequestUserInputArgs, RequestUserInputValidationError> normalized_for_prompt(
      RequestUserInputArgs args);

  friend bool operator==(const RequestUserInputArgs&, const RequestUserInputArgs&) = default;
};

// The JSON schema of RequestUserInputArgs, as request_user_input shows it to the model.
dovek_formats::json::Value request_user_input_schema();

struct RequestUserInputAnswer {
  std::vector<std::string> answers;
  friend bool operator==(const RequestUserInputAnswer&, const RequestUserInputAnswer&) = default;
};

struct RequestUserInputResponse {
  std::map<std::string, RequestUserInputAnswer> answers;  // by id, ascending bytes

  // The answer that stands for a call nobody answered in its window.
  static RequestUserInputResponse auto_resolved(const RequestUserInputArgs& args);

  friend bool operator==(const RequestUserInputResponse&, const RequestUserInputResponse&) = default;
};

struct RequestUserInputValidationError {
  struct EmptyQuestions {};
  struct TooManyQuestions {
    size_t actual, max;
  };
  struct InvalidId {
    size_t index;
  };
  struct IdTooLong {
    size_t index, max;
  };
  struct DuplicateId {
    std::string id;
  };
  struct EmptyHeader {
    size_t index;
  };
  struct HeaderTooLong {
    size_t index, max;
  };
  struct EmptyQuestion {
    size_t index;
  };
  struct QuestionTooLong {
    size_t index, max;
  };
  struct InvalidOptionCount {
    size_t index, actual, min, max;
  };
  struct EmptyOptionLabel {
    size_t question_index, option_index;
  };
  struct OptionLabelTooLong {
    size_t question_index, option_index, max;
  };
  struct EmptyOptionDescription {
    size_t question_index, option_index;
  };
  struct OptionDescriptionTooLong {
    size_t question_index, option_index, max;
  };

  std::variant<EmptyQuestions, TooManyQuestions, InvalidId, IdTooLong, DuplicateId, EmptyHeader, HeaderTooLong,
               EmptyQuestion, QuestionTooLong, InvalidOptionCount, EmptyOptionLabel, OptionLabelTooLong,
               EmptyOptionDescription, OptionDescriptionTooLong>
      value;

  std::string message() const;
  // The variant and its fields by name: "IdTooLong { index: 0, max: 64 }".
  std::string debug() const;
};

}  // namespace dovek_execution_contracts::request_user_input

DOVEK_DECLARE_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputQuestionOption);
DOVEK_DECLARE_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputQuestion);
DOVEK_DECLARE_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputArgs);
DOVEK_DECLARE_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputAnswer);
DOVEK_DECLARE_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputResponse);
