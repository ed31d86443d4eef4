#pragma once

// A listening socket awaited on the runtime: each accept completes without holding a thread.

#include <expected>
#include <memory>
#include <system_error>

#include "async/fwd.h"

namespace dovek_async {

class UnixListener {
 public:
  // Takes over `fd`, a bound and listening Unix-domain stream socket.
  UnixListener(Executor ex, int fd);
  ~UnixListener();
  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;

  // The descriptor of the next connection, which the caller then owns. Cancellation of the
  // awaiting coroutine ends it with std::errc::operation_canceled.
  [[nodiscard]] Async<std::expected<int, std::error_code>> accept();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_async
