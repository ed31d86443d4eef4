#pragma once

// The message dialects of the three agents: how a numbered request is framed, how a reply is
// recognised and turned into a result, and how the user's own images echoed back are dropped.
// Pure functions of the values given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_value.h"
#include "harness/error.h"
#include "session-store/records/external_agent.h"

namespace dovek_harness {
using dovek_session_store::external_agent::ExternalAgent;
}

namespace dovek_harness::wire {

// An agent's wire dialect is the agent itself.
using Wire = ExternalAgent;

using Json = dovek_formats::json::Value;

// The frame to write for request `id`; consumes `params`.
[[nodiscard]] std::expected<Json, Error> request(ExternalAgent wire, uint64_t id, std::string_view method, Json params);
// The id of the request `frame` answers; none when it is no reply.
[[nodiscard]] std::expected<std::optional<uint64_t>, Error> reply_id(ExternalAgent wire, const Json& frame);
// One caller's result from the reply to a request of `command`; `thread` is the Codex thread a
// pending "thread/resume" named.
[[nodiscard]] std::expected<Json, Error> result(ExternalAgent wire, const Json& frame, std::string_view command,
                                                const std::optional<std::string>& thread);
// Removes, in place, the image parts of the user's own messages that the agent echoes.
void strip_input_images(ExternalAgent wire, Json& frame);

// A decimal request id as Pi and Claude Code write it: digits, an optional leading "+".
std::optional<uint64_t> parse_decimal_id(std::string_view text);

}  // namespace dovek_harness::wire
