#include "dovek-tools/service/service_connection/definition.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::service_connection {

mirel_core::completion::request::ToolDefinition definition() {
  return {"request_service_connection",
          "Ask the user to connect a known Velmora service in their browser. Use an exact service_id from a "
          "plugin's required_services or MCP discovery, never a URL. Requires interactive root consent. Displays a "
          "link usable on another device and automatically waits for verified account connection status; opening "
          "the browser alone is not success. Does not install plugins or disconnect accounts. MCP tools refresh next "
          "user turn. Never ask for credentials or use shell as a fallback.",
          schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "reason": {"type": "string"},
    "service_id": {"type": "string"}
  },
  "required": ["service_id", "reason"],
  "type": "object"
})json")};
}

}  // namespace dovek_tools::service_connection
