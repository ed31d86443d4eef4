#pragma once

// Starts the tests' coroutines on a runtime and waits for them. Only the awaitable type is
// included here; the spawning is compiled once, in spawn_testing.cpp, for the result types
// listed there.

#include <expected>
#include <memory>
#include "async/awaitable.h"

#include "async/fwd.h"
#include "async/runtime.h"
#include "dovek-tools/user_input_prompters.h"
#include "execution-contracts/outcome.h"
#include "mirel-core/tool.h"

namespace dovek_tools::spawn_testing {

template <class T>
class Spawned {
 public:
  struct State;
  explicit Spawned(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // Blocks the calling thread until the task ends.
  T wait() const;
  bool is_finished() const;

 private:
  std::shared_ptr<State> state_;
};

template <class T>
Spawned<T> spawn(dovek_async::Runtime& rt, dovek_async::Async<T> task);

// On a runtime of its own, to the end.
template <class T>
T run(dovek_async::Async<T> task);

using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using UserInputAnswer = request_user_input::PromptResult;
using mirel_core::tool::CallResult;

#define DOVEK_TOOLS_SPAWNED(T)                                                       \
  extern template class Spawned<T>;                                                  \
  extern template Spawned<T> spawn<T>(dovek_async::Runtime&, dovek_async::Async<T>); \
  extern template T run<T>(dovek_async::Async<T>);
DOVEK_TOOLS_SPAWNED(ApprovalDecision)
DOVEK_TOOLS_SPAWNED(ToolOutcome)
DOVEK_TOOLS_SPAWNED(UserInputAnswer)
DOVEK_TOOLS_SPAWNED(CallResult)
#undef DOVEK_TOOLS_SPAWNED

}  // namespace dovek_tools::spawn_testing
