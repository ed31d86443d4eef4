#pragma once

// A set of lambdas as one visitor of a variant.

namespace dovek_chat::app {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace dovek_chat::app
