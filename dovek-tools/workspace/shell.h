/*
 * Gathers the ways a shell call can fail into one type, so callers can get a message without
 * knowing which kind they hold.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/shell_process/types.h"

namespace dovek_tools::shell {

struct ShellError {
  struct Path {
    path_policy::PathError error;
  };
  struct Process {
    shell_process::types::ShellProcessError error;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Path, Process, Failed> value;

  // The visitor has one handler per alternative, so a new alternative without one does not
  // compile.
  std::string message() const {
    return std::visit(errors::overloaded{
                          [](const Path& v) { return v.error.message(); },
                          [](const Process& v) { return v.error.message(); },
                          [](const Failed& v) { return v.message; },
                      },
                      value);
  }
  // Only a path error can carry a cause; a new alternative would silently give none here.
  std::optional<std::string> cause() const {
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::shell
