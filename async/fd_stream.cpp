/*
 * Wraps a Boost.Asio stream descriptor so that coroutines can await its reads, writes and
 * readiness. Each awaited operation redirects its failure into a local error code, which is then
 * translated to a standard one and returned.
 */
#include "async/fd_stream.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "async/asio.h"

namespace dovek_async {

namespace {

std::error_code std_error(const boost::system::error_code& ec) {
  if (!ec) return {};
  // Mapped to std::errc because IoResult::cancelled() compares against that value.
  if (ec == asio::error::operation_aborted) return std::make_error_code(std::errc::operation_canceled);
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  if (ec.category() == boost::system::generic_category()) return {ec.value(), std::generic_category()};
  return ec;
}

IoResult io_result(const boost::system::error_code& ec, size_t n) {
  // Asio reports the end of the stream as an error; here `error` stays empty, so a read loop must
  // test `end` to stop.
  if (ec == asio::error::eof) return IoResult{.bytes = n, .error = {}, .end = true};
  return IoResult{.bytes = n, .error = std_error(ec), .end = false};
}

}  // namespace

struct FdStream::Impl {
  Impl(Executor ex, int fd) : sd(std::move(ex), fd) {}
  asio::posix::stream_descriptor sd;
};

FdStream::FdStream(Executor ex, int fd) : impl_(std::make_unique<Impl>(std::move(ex), fd)) {}
// Defined here, where Impl is complete, as destroying the unique_ptr requires.
FdStream::~FdStream() = default;

bool FdStream::is_open() const { return impl_->sd.is_open(); }

void FdStream::close() {
  boost::system::error_code ec;
  // The overload taking `ec` keeps a failed close from throwing; its error is dropped.
  impl_->sd.close(ec);
}

int FdStream::release() { return impl_->sd.release(); }

Async<IoResult> FdStream::read_some(char* data, size_t size) {
  boost::system::error_code ec;
  size_t n =
      co_await impl_->sd.async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  co_return io_result(ec, n);
}

Async<IoResult> FdStream::write_some(std::string_view bytes) {
  boost::system::error_code ec;
  size_t n = co_await impl_->sd.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  co_return io_result(ec, n);
}

Async<IoResult> FdStream::write_all(std::string_view bytes) {
  boost::system::error_code ec;
  // Repeats partial writes until all is written or one fails, so `n` is the total. The memory
  // behind `bytes` must last, and no other write may start on this stream, until this completes.
  size_t n = co_await asio::async_write(impl_->sd, asio::buffer(bytes.data(), bytes.size()),
                                        asio::redirect_error(asio::use_awaitable, ec));
  co_return io_result(ec, n);
}

Async<std::error_code> FdStream::wait_readable() {
  boost::system::error_code ec;
  // Transfers no bytes: the caller still has to read.
  co_await impl_->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
  co_return std_error(ec);
}

Async<std::error_code> FdStream::wait_writable() {
  boost::system::error_code ec;
  co_await impl_->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
  co_return std_error(ec);
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace dovek_async
