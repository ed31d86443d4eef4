// The definitions behind spawn_testing.h, compiled once for every result type the tests spawn.

#include "dovek-tools/spawn_testing.h"

#include "async/task.h"

namespace dovek_tools::spawn_testing {

template <class T>
struct Spawned<T>::State {
  dovek_async::TaskHandle<T> handle;
};

template <class T>
T Spawned<T>::wait() const {
  return state_->handle.wait();
}

template <class T>
bool Spawned<T>::is_finished() const {
  return state_->handle.is_finished();
}

template <class T>
Spawned<T> spawn(dovek_async::Runtime& rt, dovek_async::Async<T> task) {
  return Spawned<T>(std::make_shared<typename Spawned<T>::State>(dovek_async::spawn(rt.executor(), std::move(task))));
}

template <class T>
T run(dovek_async::Async<T> task) {
  dovek_async::Runtime rt(2);
  return spawn(rt, std::move(task)).wait();
}

template class Spawned<ApprovalDecision>;
template class Spawned<CallResult>;
template class Spawned<ToolOutcome>;
template class Spawned<UserInputAnswer>;
template Spawned<ApprovalDecision> spawn(dovek_async::Runtime&, dovek_async::Async<ApprovalDecision>);
template Spawned<CallResult> spawn(dovek_async::Runtime&, dovek_async::Async<CallResult>);
template Spawned<ToolOutcome> spawn(dovek_async::Runtime&, dovek_async::Async<ToolOutcome>);
template Spawned<UserInputAnswer> spawn(dovek_async::Runtime&, dovek_async::Async<UserInputAnswer>);
template ApprovalDecision run(dovek_async::Async<ApprovalDecision>);
template CallResult run(dovek_async::Async<CallResult>);
template ToolOutcome run(dovek_async::Async<ToolOutcome>);
template UserInputAnswer run(dovek_async::Async<UserInputAnswer>);

}  // namespace dovek_tools::spawn_testing
