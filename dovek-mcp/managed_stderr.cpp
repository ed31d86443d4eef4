#include "dovek-mcp/managed_stderr.h"

#include <fcntl.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/asio.h"
#include "log/log.h"

namespace dovek_mcp::managed_stderr {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "dovek_mcp::managed_stderr";
}

dovek_async::Async<void> forward(std::filesystem::path log_path, dovek_fs::file::Fd err, std::string server) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, err.get());
  std::array<char, 8192> buf;
  std::string problem;
  {
    auto log = dovek_fs::file::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!log) problem = log.error().message();
    uint64_t copied = 0;
    bool at_end = false;
    while (log && problem.empty() && copied < kLogLimit) {
      boost::system::error_code ec;
      size_t want = std::min<uint64_t>(buf.size(), kLogLimit - copied);
      size_t n =
          co_await sd.async_read_some(asio::buffer(buf.data(), want), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        at_end = true;
        break;
      }
      if (ec) {
        problem = ec.message();
        break;
      }
      if (auto w = dovek_fs::file::write_all(log->get(), std::string_view(buf.data(), n)); !w)
        problem = w.error().message();
      copied += n;
    }
    if (log && problem.empty() && !at_end) {
      // One more byte tells whether the output went past the limit.
      boost::system::error_code ec;
      size_t n =
          co_await sd.async_read_some(asio::buffer(buf.data(), 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        at_end = true;
      } else if (ec) {
        problem = ec.message();
      } else if (n > 0) {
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
    boost::system::error_code ec;
    co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) {
      dovek_log::debug(kTarget, "managed MCP stderr drain failed", {{"server", server}, {"error", ec.message()}});
      break;
    }
  }
  sd.release();
}

}  // namespace dovek_mcp::managed_stderr
