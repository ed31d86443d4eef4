#include "dovek-mcp/managed_stderr.h"

#include <fcntl.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <vector>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "child-rpc/drain.h"
#include "log/log.h"

namespace dovek_mcp::managed_stderr {

namespace {
constexpr std::string_view kTarget = "dovek_mcp::managed_stderr";
constexpr size_t kCopyBufferBytes = 8192;
}  // namespace

dovek_async::Async<void> forward(dovek_async::Executor blocking, std::filesystem::path log_path, dovek_fs::file::Fd err,
                                 std::string server) {
  auto ex = co_await dovek_async::current_executor();
  dovek_async::FdStream sd(ex, err.get());
  std::string problem;
  {
    auto opening = dovek_child_rpc::open_log(blocking, log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    auto log = co_await std::move(opening);
    if (!log) problem = log.error();
    bool at_end = false;
    if (log) {
      // The first bytes up to the limit go to the log, each read asking for no more than is left
      // of it; one more byte means the output went past it, and the marker follows. The writes,
      // like the open, run on the blocking pool.
      std::vector<char> buf(kCopyBufferBytes);
      uint64_t copied = 0;
      for (bool marked = false; !marked;) {
        const size_t want = copied < kLogLimit ? std::min<uint64_t>(buf.size(), kLogLimit - copied) : 1;
        auto reading = sd.read_some(buf.data(), want);
        auto r = co_await std::move(reading);
        // The program's end cancels the copy: that is no failure of the log.
        if (r.cancelled()) {
          sd.release();
          co_return;
        }
        if (r.end || (!r.error && r.bytes == 0)) {
          at_end = true;
          break;
        }
        if (r.error) {
          problem = r.error.message();
          break;
        }
        std::string_view bytes(buf.data(), r.bytes);
        if (copied >= kLogLimit) {
          bytes = kLimitMarker;
          marked = true;
        } else {
          copied += r.bytes;
        }
        auto writing = dovek_child_rpc::write_log(blocking, log->get(), bytes);
        if (auto failed = co_await std::move(writing)) {
          problem = std::move(*failed);
          break;
        }
      }
    }
    if (!problem.empty())
      dovek_log::warn(kTarget, "managed MCP stderr log failed", {{"server", server}, {"error", problem}});
    if (at_end) {
      sd.release();
      co_return;
    }
  }
  auto draining = dovek_child_rpc::drain(sd);
  auto drained = co_await std::move(draining);
  // The program's end cancels the drain too: no read of the pipe failed.
  if (drained.how != dovek_child_rpc::Drained::How::End && drained.how != dovek_child_rpc::Drained::How::Cancelled) {
    dovek_log::debug(kTarget, "managed MCP stderr drain failed",
                     {{"server", server}, {"error", drained.error.message()}});
  }
  sd.release();
}

}  // namespace dovek_mcp::managed_stderr
