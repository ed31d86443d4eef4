#pragma once

// A task that settles when its caller is aborted instead of unwinding at its next wait: for work
// that must finish what it started (a turn commits or withdraws its input) once told to stop.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "async/task.h"

namespace dovek_async {

namespace detail {
Async<void> shielded_core(Async<void> task, std::function<void()> on_abort);
}  // namespace detail

// Runs `task` as a task of its own on the caller's executor and resumes the caller with its result
// (or its exception) once it ends. When the awaiting coroutine is aborted, `on_abort` runs (it must
// make the task end soon, as a cancel token does) and the task's end is awaited before the abort
// goes on, so the task never outlives its caller.
template <class T>
Async<T> run_shielded(Async<T> task, std::function<void()> on_abort) {
  static_assert(!std::is_void_v<T>);
  auto value = std::make_shared<std::optional<T>>();
  auto op = detail::shielded_core(detail::store_result<T>(std::move(task), value), std::move(on_abort));
  co_await std::move(op);
  co_return std::move(**value);
}

}  // namespace dovek_async
