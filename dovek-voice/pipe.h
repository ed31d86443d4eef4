#pragma once

// The frames between the program and its audio helper: a type byte, a little-endian 32-bit
// length and the payload, nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace dovek_voice::pipe {

// The largest payload taken from the helper.
inline constexpr uint32_t kMaxPayload = 262'144;

struct ToHelper {
  struct Start {
    uint32_t rate = 0;
  };
  struct Play {
    std::string audio;
  };
  struct StopPlayback {};
  struct Mute {
    bool muted = false;
  };
  std::variant<Start, Play, StopPlayback, Mute> value;

  // The whole frame, header and payload.
  std::string encode() const;
};

struct FromHelper {
  struct Ready {};
  struct Audio {
    std::string bytes;
  };
  struct Levels {
    uint16_t input = 0;
    uint16_t output = 0;
    bool speaking = false;
  };
  struct Error {
    std::string text;
  };
  std::variant<Ready, Audio, Levels, Error> value;

  // None for a malformed frame.
  static std::optional<FromHelper> decode(uint8_t type, std::string payload);
};

struct PipeError {
  enum class Kind : uint8_t { Io, Malformed };
  Kind kind = Kind::Io;
  std::error_code error;  // with Io
};

// What the helper's reader hands on: a frame, or the one error that ends the frames.
using Item = std::variant<FromHelper, PipeError>;

}  // namespace dovek_voice::pipe
