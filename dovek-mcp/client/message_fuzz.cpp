// libFuzzer target for the messages an MCP server sends: each line as the strict and the plain
// reader take it, and as the follower of a line too long to keep reads it. Any line must read or
// fail cleanly; when the follower names the request a line answers, the full reader must read
// that line as the answer to the same request, and a plainly written answer it must name.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/client/pipe_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mcp = dovek_mcp::client;
  using dovek_formats::json::Type;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

    (void)mcp::accept_managed_line(line);
    auto msg = mcp::decode_message(line);
    if (msg && msg->result) {
      (void)mcp::not_a_tool_result(*msg->result);
      (void)mcp::is_initialize_result(*msg->result);
      (void)mcp::decode_tools_page(*msg->result);
    }

    mcp::OversizedMessage whole, bytewise;
    whole.feed(line);
    for (char c : line) bytewise.feed(std::string_view(&c, 1));
    const auto id = whole.answered_request();
    if (id != bytewise.answered_request()) std::abort();
    // The follower may pass over what it cannot be sure of, but what it names must be right.
    if (id && msg && (msg->method || !msg->id || msg->id->type() != Type::U64 || msg->id->as_u64() != *id))
      std::abort();
    // And an answer in the plain form servers write, under a number, it must name.
    if (!id && msg && msg->id && msg->id->type() == Type::U64 && line.find("method") == std::string_view::npos &&
        line.find('\\') == std::string_view::npos)
      std::abort();
  }
  return 0;
}
