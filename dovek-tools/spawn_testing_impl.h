#pragma once

// The definitions behind spawn_testing.h, for the test sources that instantiate them.

#include "async/task.h"
#include "dovek-tools/spawn_testing.h"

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

#define DOVEK_TOOLS_SPAWNED_DEFINE(T)                                         \
  template class Spawned<T>;                                                  \
  template Spawned<T> spawn<T>(dovek_async::Runtime&, dovek_async::Async<T>); \
  template T run<T>(dovek_async::Async<T>);

}  // namespace dovek_tools::spawn_testing
