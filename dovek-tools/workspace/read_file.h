/*
 * Describes how reading a file can fail, with one struct per case inside a variant. Callers build
 * the case that applies, then ask for a one-line message and, separately, for an underlying cause
 * when there is one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"
#include "fs/io_error.h"

namespace dovek_tools::read_file {

struct ReadFileError {
  struct Invalid {
    std::string problem;
  };
  struct NotFound {
    std::string path;
  };
  struct TooLarge {
    // Both in bytes.
    uint64_t size, max;
  };
  struct NotRegularFile {
    std::string path;
  };
  struct Io {
    std::string path;
    dovek_fs::io::IoError error;
  };
  struct Path {
    path_policy::PathError error;
  };
  struct Decode {
    std::string detail;
  };
  struct Image {
    std::string path;
  };
  std::variant<Invalid, NotFound, TooLarge, NotRegularFile, Io, Path, Decode, Image> value;

  // The visitor has one lambda for each alternative, so a new case without its own text does not
  // compile. All of them must return the same type, std::string.
  std::string message() const {
    return std::visit(errors::overloaded{
                          [](const Invalid& v) { return "invalid read_file arguments: " + v.problem; },
                          [](const NotFound& v) { return "file not found: " + v.path; },
                          [](const TooLarge& v) {
                            // One byte over a maximum of 104857600 reads "file too large:
                            // 104857601 bytes (max 104857600)".
                            return "file too large: " + std::to_string(v.size) + " bytes (max " +
                                   std::to_string(v.max) + ")";
                          },
                          [](const NotRegularFile& v) { return "not a regular file: " + v.path; },
                          [](const Io& v) { return "io error reading " + v.path + ": " + v.error.message(); },
                          [](const Path& v) { return v.error.message(); },
                          [](const Decode& v) { return "decode error: " + v.detail; },
                          [](const Image& v) { return "image file: " + v.path + "; use view_image to inspect images"; },
                      },
                      value);
  }
  // Only the I/O and path cases can carry a cause. For Io it is the system error's text, which
  // message() also includes after the path.
  std::optional<std::string> cause() const {
    if (auto* io = std::get_if<Io>(&value)) return io->error.message();
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::read_file
