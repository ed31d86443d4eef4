#include "dovek-mcp/managed_stderr.h"

#include <fcntl.h>

#include <array>
#include <exception>
#include <expected>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "async/task.h"
#include "log/log.h"

namespace dovek_mcp::managed_stderr {

namespace {
constexpr std::string_view kTarget = "dovek_mcp::managed_stderr";
}

dovek_async::Async<void> forward(dovek_async::Executor blocking, std::filesystem::path log_path, dovek_fs::file::Fd err,
                                 std::string server) {
  auto ex = co_await dovek_async::current_executor();
  dovek_async::FdStream sd(ex, err.get());
  std::array<char, 8192> buf;
  std::string problem;
  {
    std::expected<dovek_fs::file::Fd, std::string> log = std::unexpected(std::string());
    try {
      auto opening =
          dovek_async::run_blocking(blocking, [&log_path]() -> std::expected<dovek_fs::file::Fd, std::string> {
            auto fd = dovek_fs::file::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
            if (!fd) return std::unexpected(fd.error().message());
            return std::move(*fd);
          });
      log = co_await std::move(opening);
    } catch (const std::exception& e) {
      log = std::unexpected(std::string(e.what()));
    }
    if (!log) problem = log.error();
    uint64_t copied = 0;
    bool at_end = false;
    while (log && problem.empty() && copied < kLogLimit) {
      size_t want = std::min<uint64_t>(buf.size(), kLogLimit - copied);
      auto read = sd.read_some(buf.data(), want);
      auto r = co_await std::move(read);
      if (r.end) {
        at_end = true;
        break;
      }
      if (r.error) {
        problem = r.error.message();
        break;
      }
      if (auto w = dovek_fs::file::write_all(log->get(), std::string_view(buf.data(), r.bytes)); !w)
        problem = w.error().message();
      copied += r.bytes;
    }
    if (log && problem.empty() && !at_end) {
      // One more byte tells whether the output went past the limit.
      auto read = sd.read_some(buf.data(), 1);
      auto r = co_await std::move(read);
      if (r.end) {
        at_end = true;
      } else if (r.error) {
        problem = r.error.message();
      } else if (r.bytes > 0) {
        if (auto w = dovek_fs::file::write_all(log->get(), kLimitMarker); !w) problem = w.error().message();
      }
    }
    if (!problem.empty())
      dovek_log::warn(kTarget, "managed MCP stderr log failed", {{"server", server}, {"error", problem}});
    if (at_end) {
      sd.release();
      co_return;
    }
  }
  for (;;) {
    auto read = sd.read_some(buf.data(), buf.size());
    auto r = co_await std::move(read);
    if (r.end) break;
    if (r.error) {
      dovek_log::debug(kTarget, "managed MCP stderr drain failed", {{"server", server}, {"error", r.error.message()}});
      break;
    }
  }
  sd.release();
}

}  // namespace dovek_mcp::managed_stderr
