/*
 * Defines the error of the memory tools, a variant of three cases from which a message and an
 * optional cause are derived on demand.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"

namespace dovek_tools::memory_tools {

// The memory store's error as these tools pass it on: its message and cause, unchanged.
struct MemoryErrorView {
  std::string message;
  std::optional<std::string> cause;
};

struct MemoryToolError {
  struct Disabled {};
  struct Memory {
    MemoryErrorView error;
  };
  struct Render {
    std::string json_error;
  };
  // A default-constructed error is Disabled, the first alternative.
  std::variant<Disabled, Memory, Render> value;

  // The visitor needs a lambda for each alternative; a new one without it does not compile.
  std::string message() const {
    return std::visit(errors::overloaded{
                          [](const Disabled&) { return std::string("memory is disabled for this process"); },
                          [](const Memory& v) { return v.error.message; },
                          [](const Render& v) { return "failed to render memory result: " + v.json_error; },
                      },
                      value);
  }
  std::optional<std::string> cause() const {
    if (auto* m = std::get_if<Memory>(&value)) return m->error.cause;
    // The JSON error shows up twice: "bad x" is the cause and also ends the message, "failed to
    // render memory result: bad x".
    if (auto* r = std::get_if<Render>(&value)) return r->json_error;
    return std::nullopt;
  }
};

}  // namespace dovek_tools::memory_tools
