#pragma once

// What every tool error of this component offers: its message (the display text the model
// receives) and the text of its underlying cause, if it exposes one.

#include <optional>
#include <string>
#include <variant>

namespace dovek_tools::errors {

// Visits `v` with an overloaded set of lambdas.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace dovek_tools::errors
