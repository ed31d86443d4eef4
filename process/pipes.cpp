#include "process/pipes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstring>

#include "async/asio.h"
#include "process/child.h"

namespace dovek_process {

namespace asio = boost::asio;
using dovek_async::Async;
using dovek_fs::io::IoError;

namespace {

// The descriptor moved out of its owner, for an Asio object that closes it itself.
int take_fd(dovek_fs::file::Fd& fd) {
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  (void)fd.close();
  return copy;
}

}  // namespace

struct PipeReader::Impl {
  asio::posix::stream_descriptor sd;
  char buf[8192];
  size_t pos = 0, end = 0;
  Impl(dovek_async::Executor ex, int fd) : sd(ex, fd) {}
};

PipeReader::PipeReader(dovek_async::Executor ex, dovek_fs::file::Fd fd)
    : impl_(std::make_unique<Impl>(ex, take_fd(fd))) {}
PipeReader::~PipeReader() = default;

void PipeReader::close() {
  boost::system::error_code ec;
  impl_->sd.close(ec);
}

Async<std::optional<std::string>> PipeReader::read_line(std::string& line, size_t max) {
  Impl& s = *impl_;
  size_t taken = 0;
  while (taken < max) {
    if (s.pos == s.end) {
      if (!s.sd.is_open()) co_return std::nullopt;
      boost::system::error_code ec;
      size_t n = co_await s.sd.async_read_some(asio::buffer(s.buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof || (!ec && n == 0)) co_return std::nullopt;
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return ec.message();
      s.pos = 0;
      s.end = n;
    }
    size_t avail = std::min(s.end - s.pos, max - taken);
    const char* start = s.buf + s.pos;
    const void* nl = std::memchr(start, '\n', avail);
    size_t n = nl ? static_cast<const char*>(nl) - start + 1 : avail;
    line.append(start, n);
    s.pos += n;
    taken += n;
    if (nl) break;
  }
  co_return std::nullopt;
}

struct PipeWriter::Impl {
  asio::posix::stream_descriptor sd;
  Impl(dovek_async::Executor ex, int fd) : sd(ex, fd) {}
};

PipeWriter::PipeWriter(dovek_async::Executor ex, dovek_fs::file::Fd fd)
    : impl_(std::make_unique<Impl>(ex, take_fd(fd))) {}
PipeWriter::~PipeWriter() = default;

Async<std::pair<size_t, std::optional<std::string>>> PipeWriter::write_some(std::string_view bytes) {
  boost::system::error_code ec;
  size_t n = co_await impl_->sd.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::pair<size_t, std::optional<std::string>>{n, ec.message()};
  co_return std::pair<size_t, std::optional<std::string>>{n, std::nullopt};
}

Async<std::expected<void, IoError>> read_to_end(const dovek_fs::file::Fd& fd, std::string& out, size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(IoError::last_os_error());
  asio::posix::stream_descriptor sd(ex, copy);
  char buf[8192];
  while (out.size() < limit) {
    boost::system::error_code ec;
    size_t want = std::min(sizeof buf, limit - out.size());
    size_t n = co_await sd.async_read_some(asio::buffer(buf, want), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
    out.append(buf, n);
  }
  co_return std::expected<void, IoError>{};
}

Async<int> wait_exit(std::shared_ptr<Child> child) {
  auto ex = co_await asio::this_coro::executor;
  if (auto st = child->try_wait()) co_return *st;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor sd(ex, pidfd);
    for (;;) {
      if (auto st = child->try_wait()) co_return *st;
      if (child->reaped()) co_return -1;
      boost::system::error_code ec;
      co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) break;
    }
  }
  // No pidfd (an old kernel, or no descriptor left): look again every 10 ms.
  asio::steady_timer t(ex);
  for (;;) {
    if (auto st = child->try_wait()) co_return *st;
    if (child->reaped()) co_return -1;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace dovek_process
