#pragma once

// The voice service's wire format: one JSON object a text frame in each direction. The service
// sends events, tagged by "type"; the program sends four kinds of message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "formats/codec_fwd.h"

namespace dovek_voice::messages {

enum class EndReason : uint8_t {
  ClientEnded,
  ClientDisconnected,
  MaxDuration,
  Shutdown,
  UpstreamClosed,
  UpstreamUnavailable,
  UpstreamInvalidAudio,
  SettlementUnavailable,
};

enum class ErrorCode : uint8_t { NotFound, PaymentRequired, RateLimited, Unavailable, Internal };

enum class TaskStatus : uint8_t { Answer, Stopped, Failed };

struct SessionReady {
  int32_t rate = 0;
  std::string voice;
};
struct AudioDelta {
  std::string data;  // base64
};
struct AudioDone {};
struct TranscriptUserDelta {
  std::string text;
};
struct TranscriptUserDone {
  std::string text;
};
struct TranscriptAgentDelta {
  std::string text;
};
struct TranscriptAgentDone {
  std::optional<bool> already_displayed;
  std::string text;
};
struct ToolStarted {
  std::string call_id;
  std::string name;
};
struct ToolCompleted {
  std::string call_id;
  bool is_error = false;
  std::string name;
};
struct TaskRequested {
  std::string request;
  std::string task_id;
};
struct Interrupted {};
struct SessionEnded {
  EndReason reason = EndReason::ClientEnded;
};
struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
};

struct ServerEvent {
  std::variant<SessionReady, AudioDelta, AudioDone, TranscriptUserDelta, TranscriptUserDone, TranscriptAgentDelta,
               TranscriptAgentDone, ToolStarted, ToolCompleted, TaskRequested, Interrupted, SessionEnded, Error>
      value;
};

// The event of one text frame; none when the frame does not read as one (it is then dropped).
std::optional<ServerEvent> read_event(std::string_view text);

struct ClientMessage {
  struct Audio {
    std::string data;  // base64
  };
  struct Interrupt {};
  struct End {};
  struct TaskResult {
    std::optional<bool> displayed;
    TaskStatus status = TaskStatus::Answer;
    std::string task_id;
    std::string text;
  };
  std::variant<Audio, Interrupt, End, TaskResult> value;
};

// Compact JSON, keys in their fixed order.
std::string write_message(const ClientMessage& message);

}  // namespace dovek_voice::messages

DOVEK_DECLARE_CODEC(dovek_voice::messages::ServerEvent);
DOVEK_DECLARE_CODEC(dovek_voice::messages::ClientMessage);
