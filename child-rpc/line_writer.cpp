/*
 * Writes one line, racing it against a timer when a limit is given, and turns the result into one
 * of the Written outcomes.
 */
#include "child-rpc/line_writer.h"

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"

namespace dovek_child_rpc {

dovek_async::Async<Written> write_line(dovek_async::FdStream& stream, std::string_view line,
                                       std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<dovek_async::IoResult> wrote;
  if (limit) {
    auto race = dovek_async::first_of(dovek_async::into(stream.write_all(line), wrote), dovek_async::sleep_for(*limit));
    // Index 1 is the timer. `wrote` is not read then, and part of the line may already be in the
    // stream.
    if (co_await std::move(race) == 1) co_return Written{.how = Written::How::Late};
  } else {
    auto writing = stream.write_all(line);
    wrote = co_await std::move(writing);
  }
  // Cancellation is told apart first, as its error would otherwise pass for a failed write.
  if (wrote->cancelled()) co_return Written{.how = Written::How::Cancelled, .error = wrote->error};
  if (wrote->error) co_return Written{.how = Written::How::Failed, .error = wrote->error};
  if (wrote->bytes < line.size()) co_return Written{.how = Written::How::Short};
  co_return Written{};
}

}  // namespace dovek_child_rpc
