#pragma once

// The terminal interface's one error: a sentence for people.

#include <string>

namespace dovek_tui {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace dovek_tui
