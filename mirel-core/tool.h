#pragma once

// The tool abstraction of the agent library: the object form every registry holds (`ToolDyn`)
// and the failure of one call (`ToolError`). Typed tools adapt to `ToolDyn` through
// mirel-core/tool_adapter.h.

#include <expected>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "mirel-core/completion/request.h"

namespace mirel_core::tool {

class ToolError {
 public:
  // The tool's own error, by its display text.
  struct ToolCallError {
    std::string text;
  };
  // The arguments or the output could not be read or written as JSON.
  struct JsonError {
    std::string message;  // with " at line L column C" when the reader had a position
  };
  std::variant<ToolCallError, JsonError> value;

  [[nodiscard]] static ToolError call(std::string text) { return ToolError{ToolCallError{std::move(text)}}; }
  [[nodiscard]] static ToolError json(std::string message) { return ToolError{JsonError{std::move(message)}}; }

  // "ToolCallError: <text>" (the prefix never doubled) or "JsonError: <message>".
  std::string to_string() const;
};

using CallResult = std::expected<std::string, ToolError>;

class ToolDyn {
 public:
  virtual ~ToolDyn() = default;
  virtual std::string name() const = 0;
  // The prompt may be ignored.
  virtual dovek_async::Async<completion::request::ToolDefinition> definition(std::string prompt) const = 0;
  // `args` is one JSON document.
  [[nodiscard]] virtual dovek_async::Async<CallResult> call(std::string args) const = 0;
};

}  // namespace mirel_core::tool
