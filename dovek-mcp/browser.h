#pragma once

// Web origins in the arguments of browser tool calls, and the (server, origin) pairs approved.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/published.h"
#include "formats/json_value.h"

namespace dovek_mcp::browser {

struct Refusal {
  std::string value;
  std::string reason;
};

// Adds the origin of every http(s) address in `value` to `origins`; another scheme or a broken
// web address refuses the call.
std::optional<Refusal> collect_browser_origins(const dovek_formats::json::Value& value, std::set<std::string>& origins);

// Asked on every browser call, added to once per approval: published whole.
class BrowserOriginApprovals {
 public:
  bool contains(const std::string& server, const std::string& origin) const;
  void allow(std::string server, std::string origin);

 private:
  using Pairs = std::set<std::pair<std::string, std::string>>;
  dovek_async::Published<Pairs> pairs_{std::make_shared<const Pairs>()};
};

}  // namespace dovek_mcp::browser
