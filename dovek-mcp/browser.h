#pragma once

// Web origins in the arguments of browser tool calls, and the (server, origin) pairs approved.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "formats/json_value.h"

namespace dovek_mcp::browser {

struct Refusal {
  std::string value;
  std::string reason;
};

// Adds the origin of every http(s) address in `value` to `origins`; another scheme or a broken
// web address refuses the call.
std::optional<Refusal> collect_browser_origins(const dovek_formats::json::Value& value, std::set<std::string>& origins);

class BrowserOriginApprovals {
 public:
  bool contains(const std::string& server, const std::string& origin) const;
  void allow(std::string server, std::string origin);

 private:
  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::string>> pairs_;
};

}  // namespace dovek_mcp::browser
