/*
 * Races and joins awaitables with Boost.Asio's awaitable operators, and caps timer waits.
 */
#include "dovek-mcp/race.h"

#include "async/operators.h"

namespace dovek_mcp::race {

using namespace boost::asio::experimental::awaitable_operators;

dovek_async::Async<size_t> first(dovek_async::Async<void> a, dovek_async::Async<void> b) {
  // An operation that ends by throwing does not win; the other one goes on.
  auto r = co_await (std::move(a) || std::move(b));
  co_return r.index();
}

dovek_async::Async<size_t> first(dovek_async::Async<void> a, dovek_async::Async<void> b, dovek_async::Async<void> c) {
  // The chained operators give one flat variant, so the index is 0, 1 or 2.
  auto r = co_await (std::move(a) || std::move(b) || std::move(c));
  co_return r.index();
}

dovek_async::Async<void> both(dovek_async::Async<void> a, dovek_async::Async<void> b) {
  // An exception from either cancels the other.
  co_await (std::move(a) && std::move(b));
}

dovek_async::Async<void> sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Longer waits than this never end: the deadline would not be representable.
  constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
  boost::asio::steady_timer t(ex, std::min<std::chrono::steady_clock::duration>(d, kMax));
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace dovek_mcp::race
