#include "dovek-core/deferred_startup.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "async/runtime.h"

namespace dovek_core::deferred_startup {

void post_blocking(dovek_async::Runtime& runtime, std::function<void()> job) {
  boost::asio::post(runtime.blocking_executor(), std::move(job));
}

}  // namespace dovek_core::deferred_startup
