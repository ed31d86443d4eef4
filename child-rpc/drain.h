#pragma once

// A child's standard error read to its end, so that the child never stalls on a full pipe: each
// piece goes to the caller's taker while it wants more, the rest is dropped.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "async/fwd.h"
#include "fs/file.h"

namespace dovek_async {
class FdStream;
}

namespace dovek_child_rpc {

struct Drained {
  enum class How {
    End,        // the stream ended
    Stopped,    // the taker wanted no more
    Failed,     // a read failed: `error`
    Cancelled,  // the awaiting task was cancelled: `error`
  };
  How how = How::End;
  std::error_code error;
};

// Reads `stream` until its end, handing every piece to `take` until it returns false (no taker:
// every piece is dropped).
[[nodiscard]] dovek_async::Async<Drained> drain(dovek_async::FdStream& stream,
                                                std::function<bool(std::string_view)> take = {});

// The file a child's standard error is kept in, opened with `flags` and `mode` on `blocking`, as
// an open may wait (on a slow file system, say): its descriptor, or the error's text. It is
// opened non-blocking: a FIFO nobody reads fails the open, and a full one a write.
[[nodiscard]] dovek_async::Async<std::expected<dovek_fs::file::Fd, std::string>> open_log(
    dovek_async::Executor blocking, std::filesystem::path path, int flags, mode_t mode);

// Writes all of `bytes` to the log `fd` on `blocking`, as a write may wait as the open may: the
// error's text, or none. `bytes` must outlive the await.
[[nodiscard]] dovek_async::Async<std::optional<std::string>> write_log(dovek_async::Executor blocking, int fd,
                                                                       std::string_view bytes);

}  // namespace dovek_child_rpc
