#pragma once

// The names of the async runtime that interfaces mention, without the Asio headers: a header
// that declares an asynchronous operation includes this; the code that defines or awaits one
// includes "async/awaitable.h".

#include <boost/asio/detail/config.hpp>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace dovek_async {

// An asynchronous computation: a coroutine of the runtime, started by awaiting it or by spawn().
template <class T>
using Async = boost::asio::awaitable<T, boost::asio::any_io_executor>;

using Executor = boost::asio::any_io_executor;

}  // namespace dovek_async
