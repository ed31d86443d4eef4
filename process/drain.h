#pragma once

// Reading a child's standard output and error to their ends on the calling thread, for blocking
// callers that capture both.

#include <expected>
#include <string>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_process {

// Appends what `out` and `err` give to `out_text` and `err_text` until both end, reading
// whichever is ready so that neither pipe fills up and stalls the child. Blocks.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> drain(const dovek_fs::file::Fd& out,
                                                               const dovek_fs::file::Fd& err, std::string& out_text,
                                                               std::string& err_text);

}  // namespace dovek_process
