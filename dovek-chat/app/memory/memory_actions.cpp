/*
 * Carries out one memory change and answers with the status read back afterwards. Refusals come
 * first, in a fixed order: plan mode, memory disabled, no service. File work then runs on the
 * blocking pool while the coroutine waits, and the shared switches are touched only after their
 * key has been written. The status is built by the same function that serves a plain status read.
 */
#include "dovek-chat/app/memory/memory_actions.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "velmora-program/appearance.h"

namespace dovek_chat::app::memory::memory_actions {

namespace {

using Result = std::expected<MemoryStatus, std::string>;

}  // namespace

// The first failed snapshot ends the read with its error; no partial status is returned. A chat
// without a project leaves that field empty, which is not an error.
std::expected<MemoryStatus, std::string> memory_status(const MemoryState& state) {
  if (!state.enabled) return std::unexpected(std::string(kDisabled));
  if (!state.service) return std::unexpected(std::string(kNotEnabled));
  MemoryStatus status;
  auto user = state.service->snapshot(Scope::User);
  if (!user) return std::unexpected(user.error());
  status.user = std::move(*user);
  if (state.service->has_project()) {
    auto project = state.service->snapshot(Scope::Project);
    if (!project) return std::unexpected(project.error());
    status.project = std::move(*project);
  }
  // A switch that was never supplied is a null pointer and counts as off.
  status.used = state.use && state.use->load();
  status.generated = state.generate && state.generate->load();
  status.enabled = true;
  return status;
}

// The arguments are taken by value because the coroutine outlives the call: they live in its frame
// while it waits for the pool. The copied state still shares the service and both switches with
// the chat.
dovek_async::Async<std::expected<MemoryStatus, std::string>> memory_action(MemoryAction action, bool plan_mode,
                                                                           MemoryState state,
                                                                           dovek_config::paths::Paths paths,
                                                                           dovek_async::Executor pool) {
  if (plan_mode) co_return Result(std::unexpected(std::string(kPlanMode)));
  if (!state.enabled) co_return Result(std::unexpected(std::string(kDisabled)));
  if (!state.service) co_return Result(std::unexpected(std::string(kNotEnabled)));
  MemoryService& memory = *state.service;
  // On the pool, as a reset is: the edit's file work and its flushes stay off the loop.
  if (auto* pin = std::get_if<Pin>(&action)) {
    // The job holds its own reference to the service, so the service lives as long as the work on
    // the pool does.
    auto job = dovek_async::run_blocking(
        pool, [service = state.service, pin = std::move(*pin)] { return service->append_pinned(pin.scope, pin.text); });
    if (auto ok = co_await std::move(job); !ok) co_return Result(std::unexpected(ok.error()));
  } else if (auto* forget = std::get_if<Forget>(&action)) {
    auto job = dovek_async::run_blocking(pool, [service = state.service, forget = std::move(*forget)] {
      return service->delete_granted(forget.first, forget.second);
    });
    if (auto ok = co_await std::move(job); !ok) co_return Result(std::unexpected(ok.error()));
  } else if (auto* use = std::get_if<UseMemories>(&action)) {
    // The key first: a failed write leaves the switch as it was.
    auto job = dovek_async::run_blocking(pool, [paths, on = use->on] {
      return velmora_program::appearance::set_memory_switch(paths,
                                                            velmora_program::appearance::MemorySwitch::UseMemories, on);
    });
    if (auto ok = co_await std::move(job); !ok) co_return Result(std::unexpected(ok.error().display()));
    if (state.use) state.use->store(use->on);
    // The memory is told both values together; the one that did not change is read from its
    // switch.
    memory.follow_switches(use->on, state.generate && state.generate->load());
  } else if (auto* generate = std::get_if<GenerateMemories>(&action)) {
    auto job = dovek_async::run_blocking(pool, [paths, on = generate->on] {
      return velmora_program::appearance::set_memory_switch(
          paths, velmora_program::appearance::MemorySwitch::GenerateMemories, on);
    });
    if (auto ok = co_await std::move(job); !ok) co_return Result(std::unexpected(ok.error().display()));
    // exchange returns the old value, so the worker is rearmed only on a change from off to on.
    // Turning generation on twice gives was = false, then was = true, and one rearm.
    const bool was = state.generate && state.generate->exchange(generate->on);
    memory.follow_switches(state.use && state.use->load(), generate->on);
    if (generate->on && !was) memory.rearm_catch_up();
  } else {
    // Only the reset is left here. An alternative added to the variant without a branch of its own
    // would make std::get throw.
    const Scope scope = std::get<ResetScope>(action).scope;
    auto service = state.service;
    auto job = dovek_async::run_blocking(pool, [service, scope] { return service->reset_scope(scope); });
    if (auto ok = co_await std::move(job); !ok) co_return Result(std::unexpected(ok.error()));
  }
  // Read after the change, so it shows the new state. An error from this read is returned even
  // though the change itself has been made.
  co_return memory_status(state);
}

}  // namespace dovek_chat::app::memory::memory_actions
