#pragma once

// A file descriptor awaited on the runtime without holding a thread: a pipe's end, a pidfd.
// Reads and writes report their errors as values; only what the caller asks for throws.

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

#include "async/fwd.h"

namespace dovek_async {

// What one read or write did.
struct IoResult {
  size_t bytes = 0;
  // Set when it failed; std::errc::operation_canceled when the awaiting coroutine was cancelled.
  std::error_code error;
  // The read met the end of the stream.
  bool end = false;

  bool cancelled() const { return error == std::errc::operation_canceled; }
};

class FdStream {
 public:
  // Takes `fd` over: the stream closes it unless it is released first.
  FdStream(Executor ex, int fd);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  bool is_open() const;
  // Pending operations end as cancelled.
  void close();
  // Gives the descriptor back, still open; pending operations end as cancelled.
  int release();

  // Some bytes, at most `size`.
  [[nodiscard]] Async<IoResult> read_some(char* data, size_t size);
  [[nodiscard]] Async<IoResult> write_some(std::string_view bytes);
  // All of `bytes`, unless an error stops it (`bytes` then counts what went).
  [[nodiscard]] Async<IoResult> write_all(std::string_view bytes);
  // Completes when the descriptor is readable; the error when waiting failed.
  [[nodiscard]] Async<std::error_code> wait_readable();
  // Completes when the descriptor takes more bytes; the error when waiting failed.
  [[nodiscard]] Async<std::error_code> wait_writable();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Throws what an awaited operation of the runtime throws when it is cancelled.
[[noreturn]] void throw_cancelled();

}  // namespace dovek_async
