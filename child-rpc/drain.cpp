#include "child-rpc/drain.h"

#include <fcntl.h>

#include <array>
#include <exception>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/task.h"

namespace dovek_child_rpc {

dovek_async::Async<Drained> drain(dovek_async::FdStream& stream, std::function<bool(std::string_view)> take) {
  std::array<char, 8192> buf;
  for (;;) {
    auto reading = stream.read_some(buf.data(), buf.size());
    auto r = co_await std::move(reading);
    if (r.cancelled()) co_return Drained{Drained::How::Cancelled, r.error};
    if (r.end || (!r.error && r.bytes == 0)) co_return Drained{};
    if (r.error) co_return Drained{Drained::How::Failed, r.error};
    if (take && !take(std::string_view(buf.data(), r.bytes))) co_return Drained{Drained::How::Stopped, {}};
  }
}

dovek_async::Async<std::expected<dovek_fs::file::Fd, std::string>> open_log(dovek_async::Executor blocking,
                                                                            std::filesystem::path path, int flags,
                                                                            mode_t mode) {
  using Opened = std::expected<dovek_fs::file::Fd, std::string>;
  try {
    auto opening = dovek_async::run_blocking(blocking, [&path, flags, mode]() -> Opened {
      // Non-blocking, so that a FIFO put where the log belongs fails the open when nobody reads
      // it, and a write it cannot take fails, instead of holding a thread (and the program's
      // end) for ever; a regular file is not affected.
      auto fd = dovek_fs::file::open(path, flags | O_NONBLOCK, mode);
      if (!fd) return std::unexpected(fd.error().message());
      return std::move(*fd);
    });
    co_return co_await std::move(opening);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

dovek_async::Async<std::optional<std::string>> write_log(dovek_async::Executor blocking, int fd,
                                                         std::string_view bytes) {
  try {
    auto writing = dovek_async::run_blocking(std::move(blocking), [fd, bytes]() -> std::optional<std::string> {
      if (auto w = dovek_fs::file::write_all(fd, bytes); !w) return w.error().message();
      return std::nullopt;
    });
    co_return co_await std::move(writing);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace dovek_child_rpc
