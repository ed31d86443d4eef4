/*
 * Collects a child process's output and exit status from coroutines. try_reap polls once, and
 * wait_reaped suspends between such polls; both leave their result in the child's reaped flag,
 * which tells the destructor whether anything remains to be done. read_all takes over the output
 * descriptor and does not reap, so the exit status needs a separate wait.
 */
#include "dovek-toolchain/child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

namespace dovek_toolchain::child {

namespace asio = boost::asio;
using dovek_async::Async;
using dovek_fs::file::Fd;
using dovek_fs::io::IoError;

ToolchainChild::~ToolchainChild() {
  // After reaping, the system may reuse the pid, and a signal would hit another process.
  if (reaped || pid <= 0) return;
  if (kill_on_drop) ::kill(pid, SIGKILL);
  // A killed child exits at once; one left running is waited for by nobody, so it is reaped
  // here rather than left a zombie.
  if (kill_on_drop) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ToolchainChild::try_reap() {
  if (reaped) return true;
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    reaped = true;
    status = st;
  }
  return reaped;
}

Async<void> wait_reaped(ToolchainChild& child) {
  auto ex = co_await asio::this_coro::executor;
  if (child.try_reap()) co_return;
  // A pidfd becomes readable when the process ends. A negative result leads to the timer loop
  // below.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor sd(ex, pidfd);
    while (!child.try_reap()) {
      boost::system::error_code ec;
      co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      // Cancellation must leave the coroutine; a mere break would go on waiting in the timer loop.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) break;
    }
  }
  asio::steady_timer t(ex);
  while (!child.try_reap()) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

Async<std::expected<void, Error>> read_all(ToolchainChild& child, std::string& out, size_t limit) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, ::dup(child.out.get()));
  child.out = Fd();
  char buf[8192];
  while (out.size() <= limit) {
    boost::system::error_code ec;
    // Asks for at most one byte past the limit: with limit 10 and 8 bytes held, want is 3. That
    // byte tells output of exactly the limit from too much.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    size_t n = co_await sd.async_read_some(asio::buffer(buf, want), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(Error::io(IoError::from_errno(ec.value())));
    out.append(buf, n);
  }
  if (out.size() > limit) co_return std::unexpected(Error(Error::Probe{}));
  co_return std::expected<void, Error>{};
}

}  // namespace dovek_toolchain::child
