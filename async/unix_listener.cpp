/*
 * Awaits connections on a Unix-domain socket and hands each out as a bare descriptor, with
 * failures returned as error values.
 */
#include "async/unix_listener.h"

#include <boost/asio/local/stream_protocol.hpp>

#include "async/asio.h"

namespace dovek_async {

struct UnixListener::Impl {
  Impl(Executor ex, int fd) : acceptor(ex, asio::local::stream_protocol(), fd) {}
  asio::local::stream_protocol::acceptor acceptor;
};

UnixListener::UnixListener(Executor ex, int fd) : impl_(std::make_unique<Impl>(std::move(ex), fd)) {}
UnixListener::~UnixListener() = default;
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&&) noexcept = default;

Async<std::expected<int, std::error_code>> UnixListener::accept() {
  boost::system::error_code ec;
  auto op = impl_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  auto socket = co_await std::move(op);
  // Closing the acceptor aborts a pending accept with this same error, so close() also shows up as
  // a cancellation.
  if (ec == asio::error::operation_aborted)
    co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  // Releasing takes the descriptor from the socket object, whose destructor would otherwise close
  // it.
  co_return socket.release();
}

void UnixListener::close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace dovek_async
