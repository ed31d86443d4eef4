#pragma once

// A child's pipes and its exit on the async runtime: reading lines or everything, writing, and
// awaiting the exit without holding a thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/fwd.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_process {

class Child;

class PipeReader {
 public:
  // Takes the descriptor over.
  PipeReader(dovek_async::Executor ex, dovek_fs::file::Fd fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Appends to `line` the bytes up to and including the next line feed, at most `max` of them.
  // Nothing appended means the end. Bytes read before a cancellation stay in `line`. Gives the
  // error text when reading failed.
  dovek_async::Async<std::optional<std::string>> read_line(std::string& line, size_t max);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  PipeWriter(dovek_async::Executor ex, dovek_fs::file::Fd fd);
  ~PipeWriter();
  // One write of some of `bytes`: the count accepted, or the error text.
  dovek_async::Async<std::pair<size_t, std::optional<std::string>>> write_some(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends what `fd` gives to `out` until its end or until `out` holds `limit` bytes. It reads
// through a copy of the descriptor: the caller's stays open, and must outlive the read. A
// cancellation throws, as every awaited read does.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_fs::io::IoError>> read_to_end(const dovek_fs::file::Fd& fd,
                                                                                         std::string& out,
                                                                                         size_t limit);

// Completes when the child has exited and has been reaped; the raw wait status, -1 when waiting
// failed.
dovek_async::Async<int> wait_exit(std::shared_ptr<Child> child);

}  // namespace dovek_process
