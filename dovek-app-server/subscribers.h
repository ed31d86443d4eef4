#pragma once

// The clients subscribed to one session, as the request handlers consult them.

#include <string_view>

namespace dovek_app_server::subscribers {

class Subscribers {
 public:
  virtual ~Subscribers() = default;
  // Whether the client holding `viewer_token` may attach to the session again.
  virtual bool can_reconnect(std::string_view viewer_token) const = 0;
};

}  // namespace dovek_app_server::subscribers
