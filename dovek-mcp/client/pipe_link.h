#pragma once

// Newline-delimited JSON-RPC over a child's standard input and output.

#include <functional>
#include <memory>

#include "async/fwd.h"
#include "dovek-mcp/client/service.h"
#include "fs/file.h"

namespace dovek_mcp::client {

struct PipeLinkOptions {
  // The managed stream: the first line that is empty, too long, not UTF-8 or not a JSON-RPC
  // message ends the stream with a warning. Otherwise such lines are skipped, and one that
  // answers a request (too long to keep, not UTF-8, not readable as a message) fails only that
  // request.
  bool strict = false;
  // Called once when the inbound stream has ended (end of input, read error, rejected line).
  std::function<void()> on_end;
  // Called once when the connection closes (to stop the child).
  std::function<void()> on_close;
};

inline constexpr size_t kMaxMessageLineBytes = 16 * 1024 * 1024;

// `to_child` is the child's standard input, `from_child` its standard output.
std::unique_ptr<Link> pipe_link(dovek_async::Executor ex, dovek_fs::file::Fd to_child, dovek_fs::file::Fd from_child,
                                PipeLinkOptions options);

// The managed stream's acceptance of one line (without its line feed): the message text, or why
// it is refused.
[[nodiscard]] std::expected<std::string_view, std::string> accept_managed_line(std::string_view line);

}  // namespace dovek_mcp::client
