#pragma once

// The standard error of a plain stdio MCP server, copied line by line into its log file.

#include <filesystem>
#include <string>

#include "async/fwd.h"
#include "fs/file.h"

namespace dovek_mcp::client {

// A line longer than this is written in pieces as it arrives instead of being held whole; the
// file ends up the same, and a server that never ends its line cannot grow the program's memory.
inline constexpr size_t kHeldStderrLineBytes = 1024 * 1024;

// Appends every line of `err` to `log_path`, each ended by one line feed (a carriage return
// right before a line feed is dropped), until the server closes its standard error, a line is
// not UTF-8 or the file refuses a write. The file is opened on `blocking`, for appending, and a
// missing one is created with mode 0666 less the umask; it is never cut or rotated here.
dovek_async::Async<void> forward_stderr(dovek_async::Executor blocking, std::string server, dovek_fs::file::Fd err,
                                        std::filesystem::path log_path);

// Starts forward_stderr as a task on `ex`. Nobody waits for it.
void spawn_stderr_forwarder(dovek_async::Executor ex, dovek_async::Executor blocking, std::string server,
                            dovek_fs::file::Fd err, std::filesystem::path log_path);

}  // namespace dovek_mcp::client
