#pragma once

// How a coding task that the voice model asked for ended, as the front end reports it back.

#include <cstdint>
#include <string>

namespace dovek_voice::outcome {

struct TaskOutcome {
  enum class Kind : uint8_t { AnswerDisplayed, Answer, Stopped, Failed };
  Kind kind = Kind::Stopped;
  std::string text;  // empty for Stopped

  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

}  // namespace dovek_voice::outcome
