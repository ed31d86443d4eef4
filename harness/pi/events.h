#pragma once

// Pi's event lines as harness events of the running turn, with the turn state kept in step:
// anything Pi does outside the turn Dovek started ends the event reception with an error.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/event.h"

namespace dovek_harness::pi {
class Pi;
struct TurnRecord;
}  // namespace dovek_harness::pi

namespace dovek_harness::pi::events {

using Json = dovek_formats::json::Value;
using Normalized = std::expected<std::optional<event::Event>, Error>;

// The next event of the running turn; the prompt's deadline applies while it is unanswered and
// no dialog is pending.
[[nodiscard]] dovek_async::Async<std::expected<event::Event, Error>> next_event(Pi& pi);
// One event line.
[[nodiscard]] dovek_async::Async<Normalized> normalize(Pi& pi, Json line);
[[nodiscard]] std::expected<event::Event, Error> tool_event(TurnRecord& turn, const Json& line);
std::optional<event::Event> user_echo(TurnRecord& turn, const Json& line, const std::string& turn_id);
// The text parts of a content list joined by line feeds.
std::string text(const Json& content);
Json question_options(std::vector<std::string> options);

}  // namespace dovek_harness::pi::events
