#pragma once

// One message line written to a child's standard input, whole, within a time limit when its
// caller sets one. What a failure means (the connection's end, a call failed, nothing) is the
// caller's rule.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

#include "async/fwd.h"

namespace dovek_async {
class FdStream;
}

namespace dovek_child_rpc {

struct Written {
  enum class How {
    Done,       // every byte went
    Short,      // the stream took fewer bytes than the line holds, without an error
    Late,       // the limit passed first
    Failed,     // the write failed: `error`
    Cancelled,  // the awaiting task was cancelled: `error`
  };
  How how = How::Done;
  std::error_code error;
};

// Writes `line`, its line feed included, to `stream`; with `limit`, gives up once it has passed.
// `line` must outlive the write.
[[nodiscard]] dovek_async::Async<Written> write_line(
    dovek_async::FdStream& stream, std::string_view line,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace dovek_child_rpc
