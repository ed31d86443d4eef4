#include "dovek-mcp/managed_stderr.h"

#include <fcntl.h>

#include <algorithm>
#include <expected>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "child-rpc/drain.h"
#include "log/log.h"

namespace dovek_mcp::managed_stderr {

namespace {
constexpr std::string_view kTarget = "dovek_mcp::managed_stderr";
}

dovek_async::Async<void> forward(dovek_async::Executor blocking, std::filesystem::path log_path, dovek_fs::file::Fd err,
                                 std::string server) {
  auto ex = co_await dovek_async::current_executor();
  dovek_async::FdStream sd(ex, err.get());
  std::string problem;
  {
    auto opening =
        dovek_child_rpc::open_log(std::move(blocking), log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    auto log = co_await std::move(opening);
    if (!log) problem = log.error();
    bool at_end = false;
    if (log) {
      // The first bytes up to the limit go to the log; one more byte means the output went past it.
      uint64_t copied = 0;
      auto write = [&](std::string_view bytes) {
        if (auto w = dovek_fs::file::write_all(log->get(), bytes); !w) problem = w.error().message();
        return problem.empty();
      };
      auto copying = dovek_child_rpc::drain(sd, [&](std::string_view bytes) {
        const size_t n = std::min<uint64_t>(bytes.size(), kLogLimit - copied);
        copied += n;
        if (n > 0 && !write(bytes.substr(0, n))) return false;
        if (n == bytes.size()) return true;
        (void)write(kLimitMarker);
        return false;
      });
      auto copied_to = co_await std::move(copying);
      // The program's end cancels the copy: that is no failure of the log.
      if (copied_to.how == dovek_child_rpc::Drained::How::Cancelled) {
        sd.release();
        co_return;
      }
      if (copied_to.how == dovek_child_rpc::Drained::How::End) at_end = true;
      else if (copied_to.how != dovek_child_rpc::Drained::How::Stopped) problem = copied_to.error.message();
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
