/*
 * Builds the internal error text for a host whose service the context lacks.
 */
#include "dovek-chat/app/hosting/session_context.h"

namespace dovek_chat::app::hosting::session_context {

std::string missing_service(std::string_view service) {
  return "internal error: the chat was started without its " + std::string(service);
}

}  // namespace dovek_chat::app::hosting::session_context
