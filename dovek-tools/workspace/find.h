/*
 * Holds the reason a find failed as one of several alternatives and renders it as text, with the
 * underlying cause available separately for some of them.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"

namespace dovek_tools::find {

struct FindError {
  struct Invalid {
    std::string problem;
  };
  struct Path {
    path_policy::PathError error;
  };
  struct BadGlob {
    std::string glob, error;
  };
  struct NotADir {
    std::string path;
  };
  struct Cancelled {
    std::string message;
  };
  struct Incomplete {
    std::string message;
  };
  struct Worker {
    std::string detail;
  };
  std::variant<Invalid, Path, BadGlob, NotADir, Cancelled, Incomplete, Worker> value;

  std::string message() const {
    // There is no catch-all handler, so a new alternative does not compile until it has a message
    // here. For example, BadGlob with glob "x\" and error "dangling '\'" gives: invalid glob 'x\':
    // dangling '\'.
    return std::visit(errors::overloaded{
                          [](const Invalid& v) { return v.problem; },
                          [](const Path& v) { return v.error.message(); },
                          [](const BadGlob& v) { return "invalid glob '" + v.glob + "': " + v.error; },
                          [](const NotADir& v) { return "not a directory: " + v.path; },
                          [](const Cancelled& v) { return v.message; },
                          [](const Incomplete& v) { return v.message; },
                          [](const Worker& v) { return "search worker failed: " + v.detail; },
                      },
                      value);
  }
  // Only glob and path failures can carry a cause; the glob's is the same text that ends its
  // message.
  std::optional<std::string> cause() const {
    if (auto* g = std::get_if<BadGlob>(&value)) return g->error;
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::find
