#pragma once

// The telemetry handle of one turn. Every turn starts a new trace; the turn's work runs with the
// turn's snapshot as its task's TURN (dovek-telemetry/context.h), so that tool calls and model
// requests become its children. While telemetry is off, start() gives none and costs one atomic
// read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dovek-telemetry/trace.h"

namespace dovek_telemetry::turn {

// Turns, model requests and model attempts.
enum class Outcome : uint8_t { Success, Cancelled, Failed, Interrupted };
// "success", "cancelled", "failed", "interrupted"
std::string_view label(Outcome o);

// The shared instrument set (dovek-telemetry/instruments.h).
struct Instruments;

class Turn {
 public:
  // None while telemetry is off.
  static std::optional<Turn> start();
  // Records the turn's count and duration, emits its completion record and ends its span.
  void finish(Outcome outcome) &&;

  Turn(Turn&&) noexcept;
  Turn& operator=(Turn&&) noexcept;
  // Unfinished: finishes as interrupted.
  ~Turn();

  const SpanContext& span_context() const;

  struct Impl;

 private:
  explicit Turn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_telemetry::turn
