#pragma once

// What a voice call tells the front end, in order, ending with Ended.

#include <cstdint>
#include <string>
#include <variant>

namespace dovek_voice::call {

// Why a call ended.
struct EndCause {
  enum class Kind : uint8_t {
    ClientEnded,
    TimeLimit,
    NotInPlan,
    TooManySessions,
    Unavailable,
    ConnectionLost,
    HelperStopped,
    HelperError,  // `text` is the helper's
  };
  Kind kind = Kind::ClientEnded;
  std::string text;
};

// Why a call did not start, in the order of the sentences the chat keeps for them.
enum class StartError : uint8_t {
  SignInRequired,
  NewSignInRequired,
  NotInPlan,
  TooManySessions,
  Unavailable,
  BadServiceUrl,
  HelperMissing,
};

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
  EndCause cause;
};

using VoiceEvent = std::variant<Ready, Levels, UserTranscript, AgentTranscript, Busy, TaskRequested, Ended>;

}  // namespace dovek_voice::call
