#pragma once

// The errors of typed reading, for headers that carry them without the record machinery.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace dovek_formats {

struct ReadError {
  std::string message;
  bool has_position = false;  // text reads: where the reader stood
  uint32_t line = 0, column = 0;
  bool has_span = false;  // the byte span of the value concerned, where the source has spans
  uint32_t span_begin = 0, span_end = 0;
  std::vector<std::string> path;  // keys from the root to the value, when the read tracks them

  // The message, with " at line L column C" when it has a position.
  std::string to_string() const;
};

struct ReadFailure : std::exception {
  explicit ReadFailure(ReadError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.message.c_str(); }
  ReadError error;
};

}  // namespace dovek_formats
