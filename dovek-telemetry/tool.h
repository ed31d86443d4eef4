#pragma once

// The telemetry handle of one tool call, a child of the task's turn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dovek-telemetry/trace.h"

namespace dovek_telemetry::tool {

enum class Surface : uint8_t { Generic, Browser, Computer };
enum class Dispatch : uint8_t { Native, Mcp, Unresolved };
enum class CallOutcome : uint8_t { Success, Failed, Denied, Cancelled, Panicked, Interrupted };
std::string_view label(Surface s);
std::string_view label(Dispatch d);
std::string_view label(CallOutcome o);

class ToolCall {
 public:
  // None while telemetry is off or outside a turn's scope.
  static std::optional<ToolCall> start(Surface surface, Dispatch dispatch);
  // The tool began to execute (after approval and queueing); later calls keep the first instant.
  void mark_started();
  void finish(CallOutcome outcome) &&;

  ToolCall(ToolCall&&) noexcept;
  ToolCall& operator=(ToolCall&&) noexcept;
  // Unfinished: "panicked" while an exception unwinds, else "interrupted".
  ~ToolCall();

  const SpanContext& span_context() const;

  struct Impl;

 private:
  explicit ToolCall(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_telemetry::tool
