#pragma once

// The standard error of a managed MCP server: the first MiB of each start in its log file, the
// rest read and dropped so that the server never stalls on a full pipe.

#include <filesystem>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "fs/file.h"

namespace dovek_mcp::managed_stderr {

inline constexpr uint64_t kLogLimit = 1024 * 1024;
inline constexpr std::string_view kLimitMarker = "\n[managed MCP stderr limit reached; further output discarded]\n";

// Ends when the child's standard error ends; never fails. The log is opened on `blocking`.
dovek_async::Async<void> forward(dovek_async::Executor blocking, std::filesystem::path log_path, dovek_fs::file::Fd err,
                                 std::string server);

}  // namespace dovek_mcp::managed_stderr
