#pragma once

// The envelope a spoken request reaches the model in, and the meter of recent audio levels.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovek_tui::voice {

// One change for the voice strip: one kind per event of a call, the end with what to tell.
struct VoiceUpdate {
  struct Ready {};
  struct Levels {
    uint16_t input = 0;
    uint16_t output = 0;
    bool speaking = false;
  };
  struct UserTranscript {
    std::string text;
  };
  struct AgentTranscript {
    std::string text;
  };
  struct Busy {
    bool busy = false;
  };
  struct TaskRequested {
    std::string task_id;
    std::string request;
  };
  struct Ended {
    std::optional<std::string> text;
  };
  std::variant<Ready, Levels, UserTranscript, AgentTranscript, Busy, TaskRequested, Ended> value;
};

// The four-line envelope around the trimmed, escaped spoken text.
std::string request_message(std::string_view spoken);

// The spoken text of an envelope; none for any other message.
std::optional<std::string> said_text(std::string_view message);

// Six block glyphs, oldest level first, padded in front with the lowest one. Holds at most six.
std::string level_meter(const std::deque<uint16_t>& levels);

// The state of the one-line strip under the composer during a voice call.
struct VoiceStrip {
  static constexpr size_t kLevels = 6;
  std::deque<uint16_t> input_levels{};  // oldest first; 0 while muted
  std::deque<uint16_t> output_levels{};
  bool muted = false;
  bool speaking = false;
  uint8_t phase = 0;  // 0 connecting, 1 listening, 2 and above working

  void apply(const VoiceUpdate& update);
};

}  // namespace dovek_tui::voice
