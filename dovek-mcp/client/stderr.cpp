#include "dovek-mcp/client/stderr.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/asio.h"
#include "async/task.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_mcp::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStderrTarget = "dovek_mcp::client";

std::expected<dovek_fs::file::Fd, dovek_fs::io::IoError> open_log(const std::filesystem::path& path) {
  auto fd = dovek_fs::file::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0) {
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd->get(), 0600);
    if (static_cast<uint64_t>(st.st_size) >= kPlainLogLimit) (void)::ftruncate(fd->get(), 0);
  }
  return fd;
}

struct Writer {
  dovek_fs::file::Fd fd;
  uint64_t size = 0;
  bool full = false;

  // False on a write failure.
  bool line(std::string_view text, std::string& error) {
    if (full) return true;
    std::string out(text);
    out += '\n';
    if (size + out.size() > kPlainLogLimit) {
      full = true;
      out = std::string(kPlainLogMarker);
    }
    auto r = dovek_fs::file::write_all(fd.get(), out);
    if (!r) {
      error = r.error().message();
      return false;
    }
    size += out.size();
    return true;
  }
};

dovek_async::Async<void> forward(std::string server, dovek_fs::file::Fd err, std::filesystem::path log_path) {
  auto ex = co_await asio::this_coro::executor;
  auto fd = open_log(log_path);
  if (!fd) {
    dovek_log::warn(kStderrTarget, "MCP stderr log open failed", {{"server", server}, {"error", fd.error().message()}});
    co_return;
  }
  Writer log{std::move(*fd)};
  struct stat st {};
  if (::fstat(log.fd.get(), &st) == 0) log.size = static_cast<uint64_t>(st.st_size);

  asio::posix::stream_descriptor sd(ex, err.get());
  std::string buf;
  std::array<char, 8192> chunk;
  std::string problem;
  auto take = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!dovek_text::is_valid_utf8(line)) {
      dovek_log::debug(kStderrTarget, "MCP stderr read failed",
                       {{"server", server}, {"error", "stream did not contain valid UTF-8"}});
      return false;
    }
    if (!log.line(line, problem)) {
      dovek_log::debug(kStderrTarget, "MCP stderr log write failed", {{"server", server}, {"error", problem}});
      return false;
    }
    return true;
  };
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await sd.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) {
        if (!buf.empty()) (void)take(buf);
      } else if (ec != asio::error::operation_aborted) {
        dovek_log::debug(kStderrTarget, "MCP stderr read failed", {{"server", server}, {"error", ec.message()}});
      }
      break;
    }
    buf.append(chunk.data(), n);
    size_t start = 0;
    bool ok = true;
    for (size_t nl; ok && (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      ok = take(std::string_view(buf).substr(start, nl - start));
    if (!ok) break;
    buf.erase(0, start);
    // A line longer than the whole log can hold is cut into pieces rather than held.
    if (buf.size() > kPlainLogLimit) {
      if (!take(buf)) break;
      buf.clear();
    }
  }
  sd.release();
}

}  // namespace

void spawn_stderr_forwarder(dovek_async::Executor ex, std::string server, dovek_fs::file::Fd err,
                            std::filesystem::path log_path) {
  dovek_async::spawn(ex, forward(std::move(server), std::move(err), std::move(log_path)));
}

}  // namespace dovek_mcp::client
