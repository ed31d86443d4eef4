#pragma once

// The standard error of a plain stdio MCP server, copied line by line into its log file.

#include <filesystem>
#include <string>

#include "async/fwd.h"
#include "fs/file.h"

namespace dovek_mcp::client {

// The most a plain server's log file holds; a longer log is started afresh at the next launch,
// and output past the limit is read and dropped after one marker line.
inline constexpr uint64_t kPlainLogLimit = 1024 * 1024;
inline constexpr std::string_view kPlainLogMarker = "[MCP stderr limit reached; further output discarded]\n";

// Starts one task on `ex` that appends every line of `err` to `log_path` (owner-only), each
// ended by one line feed, until the server closes its standard error. Nobody waits for it.
void spawn_stderr_forwarder(dovek_async::Executor ex, std::string server, dovek_fs::file::Fd err,
                            std::filesystem::path log_path);

}  // namespace dovek_mcp::client
