#pragma once

// The script of the fake gateway program: what it answers, request by request, read from a small
// line-based text (the format is described in testing/README.md).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_gateway.h"

namespace dovek_testing::gateway_script {

struct Script {
  std::vector<GatewayReply> chat;    // one per chat completion request, in order
  std::vector<GatewayReply> tokens;  // one per token request, in order
  // Chat requests whose body holds the marker, answered beside the order (FakeGateway::answer_aside).
  std::vector<std::pair<std::string, GatewayReply>> aside;
  std::optional<std::string> models_body;
};

// The script, or "line N: ..." naming the first line that is wrong.
[[nodiscard]] std::expected<Script, std::string> parse(std::string_view text);

// Queues the script's answers on the gateway.
void install(Script script, FakeGateway& gateway);

// The text of a script argument: \n, \t, \r, \e (ESC), \\ and \xHH stand for their bytes; other
// bytes stand for themselves. None when an escape is unfinished or unknown.
std::optional<std::string> unescape(std::string_view text);

}  // namespace dovek_testing::gateway_script
