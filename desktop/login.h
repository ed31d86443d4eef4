#pragma once

// The saved-login request a `js` result may carry: a page of the Pelko browser that wants the
// user to log in with a saved login, kept until the next call or turn.

#include <optional>
#include <string>

#include "formats/json_value.h"

namespace dovek_desktop::login {

struct PendingLogin {
  std::string call_id;   // the `js` call whose result carried the request
  std::string origin;    // the page's HTTPS origin in its canonical ASCII form
  std::string document;  // the browser document that asked, a UUID
};

// The request `result` (an MCP tool result) carries in its metadata's "pelkoLogin" member, when
// it is sound: not an error result, a UUID document and a canonical HTTPS origin, both kept
// exactly as received.
std::optional<PendingLogin> from_result(std::string call_id, const dovek_formats::json::Value& result);

}  // namespace dovek_desktop::login
