#pragma once

// Claude Code's stream-json messages as harness events: each is checked against the session,
// its settings and the running turn, and whatever the harness cannot account for ends the
// event reception with an error.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/event.h"

namespace dovek_harness::claude {
class Claude;
struct Active;
}  // namespace dovek_harness::claude

namespace dovek_harness::claude::events {

using Json = dovek_formats::json::Value;

// The next event; the prompt must be reported started before the turn's deadline.
[[nodiscard]] dovek_async::Async<std::expected<event::Event, Error>> next_event(Claude& claude);
// One message: its events go to the driver's queue.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> normalize(Claude& claude, Json message);

std::optional<std::string> string(const Json& value, std::string_view key);
std::string content_text(const Json& content);
bool local_command_replay(const Json& message);
[[nodiscard]] std::expected<std::optional<event::Event>, Error> started_input(Active& turn, const Json& message);
[[nodiscard]] std::expected<void, Error> assistant(Active& turn, const Json& message, std::vector<event::Event>& out);
[[nodiscard]] std::expected<void, Error> tool_results(Active& turn, const Json& message,
                                                      std::vector<event::Event>& out);

}  // namespace dovek_harness::claude::events
