#include "child-rpc/drain.h"

#include <array>

#include "async/awaitable.h"
#include "async/fd_stream.h"

namespace dovek_child_rpc {

dovek_async::Async<Drained> drain(dovek_async::FdStream& stream, std::function<bool(std::string_view)> take) {
  std::array<char, 8192> buf;
  for (;;) {
    auto reading = stream.read_some(buf.data(), buf.size());
    auto r = co_await std::move(reading);
    if (r.cancelled()) co_return Drained{Drained::How::Cancelled, r.error};
    if (r.end || (!r.error && r.bytes == 0)) co_return Drained{};
    if (r.error) co_return Drained{Drained::How::Failed, r.error};
    if (take && !take(std::string_view(buf.data(), r.bytes))) co_return Drained{Drained::How::Stopped, {}};
  }
}

}  // namespace dovek_child_rpc
