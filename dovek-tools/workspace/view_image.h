#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"
#include "fs/io_error.h"

namespace dovek_tools::view_image {

struct ViewImageError {
  struct NotFound {
    std::string path;
  };
  struct TooLarge {
    uint64_t size, max;
  };
  struct NotRegularFile {
    std::string path;
  };
  struct UnsupportedFormat {
    std::string format;
  };
  struct InvalidImage {
    std::string detail;
  };
  struct Io {
    std::string path;
    dovek_fs::io::IoError error;
  };
  struct Path {
    path_policy::PathError error;
  };
  std::variant<NotFound, TooLarge, NotRegularFile, UnsupportedFormat, InvalidImage, Io, Path> value;

  std::string message() const {
    return std::visit(errors::overloaded{
                          [](const NotFound& v) { return "image not found: " + v.path; },
                          [](const TooLarge& v) {
                            return "image is too large: " + std::to_string(v.size) + " bytes (max " +
                                   std::to_string(v.max) + ")";
                          },
                          [](const NotRegularFile& v) { return "image path is not a regular file: " + v.path; },
                          [](const UnsupportedFormat& v) {
                            return "unsupported image format: " + v.format + " (expected PNG, JPEG, GIF, or WebP)";
                          },
                          [](const InvalidImage& v) { return "invalid or corrupt image: " + v.detail; },
                          [](const Io& v) { return "io error reading " + v.path + ": " + v.error.message(); },
                          [](const Path& v) { return v.error.message(); },
                      },
                      value);
  }
  std::optional<std::string> cause() const {
    if (auto* io = std::get_if<Io>(&value)) return io->error.message();
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::view_image
