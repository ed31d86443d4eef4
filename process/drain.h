#pragma once

// Reading a child's standard output and error to their ends on the calling thread, for blocking
// callers that capture both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_process {

// Appends what `out` and `err` give to `out_text` and `err_text` until both end, reading
// whichever is ready so that neither pipe fills up and stalls the child. Blocks.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> drain(const dovek_fs::file::Fd& out,
                                                               const dovek_fs::file::Fd& err, std::string& out_text,
                                                               std::string& err_text);

struct DrainLimits {
  size_t out = SIZE_MAX;       // more than this on `out` stops the reading at once
  size_t err_kept = SIZE_MAX;  // what `err` gives beyond this is read and dropped
  // Once this time has come the reading stops with the error ETIMEDOUT, however long the pipes
  // stay open (a process the child started may hold them after the child has gone).
  std::optional<std::chrono::steady_clock::time_point> until;
};

// The same within `limits`: once `out_text` holds more than `limits.out` bytes it returns,
// leaving the rest unread (a child with more to say then waits on its pipe until it is killed).
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> drain(const dovek_fs::file::Fd& out,
                                                               const dovek_fs::file::Fd& err, std::string& out_text,
                                                               std::string& err_text, DrainLimits limits);

}  // namespace dovek_process
