/*
 * Carries a failed grep call as one tagged value, from which message() builds the full text and
 * cause() passes on what lies beneath a path error.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"

namespace dovek_tools::grep {

struct GrepError {
  struct Invalid {
    std::string problem;
  };
  struct NotFound {};
  struct Spawn {
    std::string detail;
  };  // a text, not an I/O error: no cause
  struct Path {
    path_policy::PathError error;
  };
  // The detail is long when run() fills it: the matches found so far, then the note on the failure
  // and rg's standard error.
  struct Failed {
    std::string detail;
  };
  struct Cancelled {
    std::string message;
  };
  std::variant<Invalid, NotFound, Spawn, Path, Failed, Cancelled> value;

  std::string message() const {
    // There is no catch-all: a new alternative needs its own lambda, returning std::string like
    // the others, or this does not compile.
    return std::visit(
        errors::overloaded{
            [](const Invalid& v) { return "invalid grep arguments: " + v.problem; },
            [](const NotFound&) {
              return std::string(
                  "ripgrep (rg) not found in PATH. Install via 'brew install ripgrep' or 'apt install ripgrep'.");
            },
            [](const Spawn& v) { return "failed to spawn rg: " + v.detail; },
            [](const Path& v) { return v.error.message(); },
            [](const Failed& v) { return "rg failed: " + v.detail; },
            [](const Cancelled& v) { return v.message; },
        },
        value);
  }
  std::optional<std::string> cause() const {
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::grep
