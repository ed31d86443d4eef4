#pragma once

// What a finished voice task says back to the voice model, and the transcript line of a voice
// reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::app::voice::voice_host {

struct TaskOutcome {
  enum class Kind : uint8_t { Answer = 0, Notice = 1, Silent = 2, NoAnswer = 3 };
  Kind kind = Kind::Silent;
  std::optional<std::string> text;
  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

inline constexpr size_t kMaxSpokenAnswer = 8000;
inline constexpr std::string_view kStillWorking = "I'm still working on it. The result will be in the terminal.";
inline constexpr std::string_view kInTerminal = "The full answer is in the terminal.";
inline constexpr std::string_view kNoAnswer = "The work ended without an answer.";

// The conditions in priority order: stay silent, the answer will not be waited for, an answer is
// present. Only plain prose (paragraphs, emphasis, inline code) is spoken; anything else is left
// to the terminal.
TaskOutcome task_outcome(bool silent, bool not_waited_for, bool has_answer, std::string_view answer);

// "voice: " dimmed and the trimmed reply; none for a blank reply.
std::optional<dovek_tui::custom_terminal::buffer::Line> voice_reply_line(std::string_view reply);

}  // namespace dovek_chat::app::voice::voice_host
