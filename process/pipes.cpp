#include "process/pipes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/race.h"
#include "process/child.h"

namespace dovek_process {

using dovek_async::Async;
using dovek_async::FdStream;
using dovek_fs::io::IoError;

namespace {

// The descriptor moved out of its owner, for a stream that closes it itself.
int take_fd(dovek_fs::file::Fd& fd) {
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  (void)fd.close();
  return copy;
}

}  // namespace

struct PipeReader::Impl {
  FdStream sd;
  char buf[8192];
  size_t pos = 0, end = 0;
  Impl(dovek_async::Executor ex, int fd) : sd(ex, fd) {}
};

PipeReader::PipeReader(dovek_async::Executor ex, dovek_fs::file::Fd fd)
    : impl_(std::make_unique<Impl>(ex, take_fd(fd))) {}
PipeReader::~PipeReader() = default;

void PipeReader::close() { impl_->sd.close(); }

Async<std::optional<std::string>> PipeReader::read_line(std::string& line, size_t max) {
  Impl& s = *impl_;
  size_t taken = 0;
  while (taken < max) {
    if (s.pos == s.end) {
      if (!s.sd.is_open()) co_return std::nullopt;
      auto op = s.sd.read_some(s.buf, sizeof s.buf);
      auto r = co_await std::move(op);
      if (r.end || (!r.error && r.bytes == 0)) co_return std::nullopt;
      if (r.cancelled()) dovek_async::throw_cancelled();
      if (r.error) co_return r.error.message();
      s.pos = 0;
      s.end = r.bytes;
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
  FdStream sd;
  Impl(dovek_async::Executor ex, int fd) : sd(ex, fd) {}
};

PipeWriter::PipeWriter(dovek_async::Executor ex, dovek_fs::file::Fd fd)
    : impl_(std::make_unique<Impl>(ex, take_fd(fd))) {}
PipeWriter::~PipeWriter() = default;

Async<std::pair<size_t, std::optional<std::string>>> PipeWriter::write_some(std::string_view bytes) {
  auto op = impl_->sd.write_some(bytes);
  auto r = co_await std::move(op);
  if (r.cancelled()) dovek_async::throw_cancelled();
  // The system's text as every other I/O error shows it: "Broken pipe (os error 32)".
  if (r.error)
    co_return std::pair<size_t, std::optional<std::string>>{r.bytes, IoError::from_errno(r.error.value()).message()};
  co_return std::pair<size_t, std::optional<std::string>>{r.bytes, std::nullopt};
}

Async<std::expected<void, IoError>> read_to_end(const dovek_fs::file::Fd& fd, std::string& out, size_t limit) {
  auto ex = co_await dovek_async::current_executor();
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(IoError::last_os_error());
  FdStream sd(ex, copy);
  char buf[8192];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto op = sd.read_some(buf, want);
    auto r = co_await std::move(op);
    if (r.end) break;
    if (r.cancelled()) dovek_async::throw_cancelled();
    if (r.error) co_return std::unexpected(IoError::from_errno(r.error.value()));
    out.append(buf, r.bytes);
  }
  co_return std::expected<void, IoError>{};
}

Async<int> wait_exit(std::shared_ptr<Child> child) {
  auto ex = co_await dovek_async::current_executor();
  if (auto st = child->try_wait()) co_return *st;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  if (pidfd >= 0) {
    FdStream sd(ex, pidfd);
    for (;;) {
      if (auto st = child->try_wait()) co_return *st;
      if (child->reaped()) co_return -1;
      auto op = sd.wait_readable();
      auto error = co_await std::move(op);
      if (error == std::errc::operation_canceled) dovek_async::throw_cancelled();
      if (error) break;
    }
  }
  // No pidfd (an old kernel, or no descriptor left): look again every 10 ms.
  for (;;) {
    if (auto st = child->try_wait()) co_return *st;
    if (child->reaped()) co_return -1;
    auto pause = dovek_async::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
}

}  // namespace dovek_process
