/*
 * Thin wrappers that hand their operations to the shared race functions of dovek_async, and a
 * sleep that caps its wait first.
 */
#include "dovek-mcp/operation_races.h"

#include "async/race.h"

namespace dovek_mcp::race {

// The races themselves are compiled once, in the async component.
dovek_async::Async<size_t> first(dovek_async::Async<void> a, dovek_async::Async<void> b) {
  return dovek_async::first_of(std::move(a), std::move(b));
}

dovek_async::Async<size_t> first(dovek_async::Async<void> a, dovek_async::Async<void> b, dovek_async::Async<void> c) {
  return dovek_async::first_of(std::move(a), std::move(b), std::move(c));
}

dovek_async::Async<void> both(dovek_async::Async<void> a, dovek_async::Async<void> b) {
  return dovek_async::all_of(std::move(a), std::move(b));
}

dovek_async::Async<void> sleep(std::chrono::steady_clock::duration d) {
  // The template argument is spelled out because kLongestWait is in seconds, and std::min needs
  // both sides in one type.
  return dovek_async::sleep_for(std::min<std::chrono::steady_clock::duration>(d, kLongestWait));
}

}  // namespace dovek_mcp::race
