/*
 * Holds a failed directory listing as one of several kinds of error, each with just the data its
 * text needs. The kind is picked when the error is built; message() and cause() then read it
 * without changing it.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"
#include "fs/io_error.h"

namespace dovek_tools::list_dir {

struct ListDirError {
  struct Invalid {
    std::string problem;
  };
  struct Path {
    path_policy::PathError error;
  };
  struct BadGlob {
    std::string glob, error;
  };
  struct Io {
    dovek_fs::io::IoError error;
  };
  struct NotFound {
    std::string path;
  };
  struct NotADir {
    std::string path;
  };
  struct Incomplete {
    std::string message;
  };
  struct Worker {
    std::string detail;
  };
  // A default-built error holds Invalid with an empty problem, so its message is empty. A new
  // alternative needs its own lambda in message() or the visit won't compile, while cause() would
  // quietly give nullopt for it.
  std::variant<Invalid, Path, BadGlob, Io, NotFound, NotADir, Incomplete, Worker> value;

  std::string message() const {
    return std::visit(errors::overloaded{
                          [](const Invalid& v) { return v.problem; },
                          [](const Path& v) { return v.error.message(); },
                          [](const BadGlob& v) { return "invalid glob '" + v.glob + "': " + v.error; },
                          [](const Io& v) { return "io error: " + v.error.message(); },
                          [](const NotFound& v) { return "directory not found: " + v.path; },
                          [](const NotADir& v) { return "not a directory: " + v.path; },
                          [](const Incomplete& v) { return v.message; },
                          [](const Worker& v) { return "listing worker failed: " + v.detail; },
                      },
                      value);
  }
  // For BadGlob and Io this repeats the tail of message(), so printing both shows that text twice.
  std::optional<std::string> cause() const {
    if (auto* g = std::get_if<BadGlob>(&value)) return g->error;
    if (auto* io = std::get_if<Io>(&value)) return io->error.message();
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::list_dir
