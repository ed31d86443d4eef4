#pragma once

// The error that reaches the program's entry: a message and the chain of its causes, printed as
// "error: message: cause: cause".

#include <string>
#include <utility>
#include <vector>

namespace velmora_program {

struct CliError {
  std::string message;
  std::vector<std::string> causes;

  explicit CliError(std::string m, std::vector<std::string> c = {}) : message(std::move(m)), causes(std::move(c)) {}

  std::string display() const {
    std::string s = message;
    for (const auto& c : causes) s += ": " + c;
    return s;
  }
};

}  // namespace velmora_program
