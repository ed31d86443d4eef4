#include "async/loop_seat.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "async/loop_state.h"
#include "async/runtime.h"
#include "async/runtime_state.h"

namespace dovek_async {

namespace {

// A loop's busyness is looked at again once this much time has passed since the last look, so
// that the seats of clients that arrive together are chosen on the same figures.
constexpr std::chrono::milliseconds BUSY_WINDOW{100};

int64_t thread_cpu_ns(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the loop's thread ran more than half of the time since it was last looked at. Loops
// are looked at from any thread: one looker updates the figures, the others read the last ones.
bool busy(detail::LoopState& l, int64_t now_ns) {
  if (!l.has_cpu_clock.load(std::memory_order_acquire)) return false;
  const clockid_t clock = l.cpu_clock.load(std::memory_order_relaxed);
  int64_t then = l.looked_at_ns.load(std::memory_order_relaxed);
  if (now_ns - then < std::chrono::nanoseconds(BUSY_WINDOW).count() ||
      !l.looked_at_ns.compare_exchange_strong(then, now_ns, std::memory_order_relaxed))
    return l.busy.load(std::memory_order_relaxed);
  const int64_t cpu = thread_cpu_ns(clock);
  if (cpu < 0 || l.cpu_at_look_ns.load(std::memory_order_relaxed) < 0) {
    l.cpu_at_look_ns.store(cpu, std::memory_order_relaxed);
    return l.busy.load(std::memory_order_relaxed);
  }
  const bool is_busy = (cpu - l.cpu_at_look_ns.load(std::memory_order_relaxed)) * 2 > now_ns - then;
  l.cpu_at_look_ns.store(cpu, std::memory_order_relaxed);
  l.busy.store(is_busy, std::memory_order_relaxed);
  return is_busy;
}

}  // namespace

size_t choose_loop(std::span<const LoopLoad> loads, std::optional<size_t> preferred, size_t start) {
  const size_t n = loads.size();
  const auto busy = [](const LoopLoad& l) { return l.busy || l.seats >= SEATS_PER_LOOP; };
  const auto busy_loops = static_cast<size_t>(std::count_if(loads.begin(), loads.end(), busy));
  const size_t in_use = std::min(n, LOOPS_AT_REST + busy_loops);
  // The least taken of those not busy; of all in use when every one is.
  std::optional<size_t> least;
  for (bool any : {false, true}) {
    for (size_t i = 0; i < in_use; ++i) {
      const size_t at = (start + i) % in_use;
      if (!any && busy(loads[at])) continue;
      if (!least || loads[at].seats < loads[*least].seats) least = at;
    }
    if (least) break;
  }
  if (preferred && *preferred < in_use && !busy(loads[*preferred]) &&
      loads[*preferred].seats <= loads[*least].seats + 1)
    return *preferred;
  return *least;
}

LoopSeat take_seat(Runtime& runtime, const std::optional<Loop>& preferred) {
  auto state = detail::state_of(runtime.blocking_executor());
  const auto& loops = state->loops;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Counted without a lock: two seats taken at once may land on the same loop, which the next
  // ones even out.
  std::vector<LoopLoad> loads;
  loads.reserve(loops.size());
  std::optional<size_t> wanted;
  for (size_t i = 0; i < loops.size(); ++i) {
    loads.push_back({.seats = loops[i]->seats->load(std::memory_order_relaxed), .busy = busy(*loops[i], now)});
    if (preferred && Loop(loops[i]) == *preferred) wanted = i;
  }
  detail::LoopState* chosen =
      loops[choose_loop(loads, wanted, state->next_loop.fetch_add(1, std::memory_order_relaxed))];
  chosen->seats->fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const void> held(
      nullptr, [seats = chosen->seats](const void*) { seats->fetch_sub(1, std::memory_order_relaxed); });
  return LoopSeat{.loop = Loop(chosen), .held = std::move(held)};
}

}  // namespace dovek_async
