#pragma once

// Where something that stays on one loop for its life goes (a session, a client's connection):
// each loop counts the seats taken on it, and the next one goes where fewer are, among the loops
// in use. Two loops are in use while they have time to spare; each loop found busy or full brings
// one more into use, so that a quiet process wakes few threads and a busy one spreads over the rest.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "async/loop.h"

namespace dovek_async {

class Runtime;

// A loop taken, counted against it while any copy of `held` lives.
struct LoopSeat {
  Loop loop;
  std::shared_ptr<const void> held;
};

// The loops in use while none is busy.
inline constexpr size_t LOOPS_AT_REST = 2;

// A loop holding this many seats counts as busy: seats taken in a burst, before any loop has had
// time to get busy, still spread once the loops in use are full.
inline constexpr size_t SEATS_PER_LOOP = 8;

// What a seat's choice knows of one loop.
struct LoopLoad {
  size_t seats = 0;
  // It ran more than half of the time lately.
  bool busy = false;
};

// The index of the loop a seat goes to: among the first LOOPS_AT_REST loops and one more for
// each busy one (or one holding SEATS_PER_LOOP seats), the one holding the fewest seats that is
// neither (ties go round from `start`), or `preferred` while it is one of them, neither busy nor
// full, and holds at most one seat more: what a client starts stays on the client's loop until
// that loop carries more than its share.
size_t choose_loop(std::span<const LoopLoad> loads, std::optional<size_t> preferred, size_t start);

// A seat on a loop of `runtime` as choose_loop picks it, `preferred` being one of its loops or
// none.
LoopSeat take_seat(Runtime& runtime, const std::optional<Loop>& preferred);

}  // namespace dovek_async
