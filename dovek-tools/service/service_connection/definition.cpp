/*
 * Builds the definition of request_service_connection from a fixed name, a fixed description and a
 * schema generated from the argument record, so the schema follows the record's description.
 */
#include "dovek-tools/service/service_connection/definition.h"

#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::service_connection {

// Lives in the namespace of the argument type, where argument-dependent lookup on the tag can find
// it.
constexpr auto describe(dovek_formats::tag_t<RequestServiceConnectionArgs>) {
  using namespace dovek_formats;
  using A = RequestServiceConnectionArgs;
  // Both fields are required, and an object with a further key is refused.
  return record<A>("ServiceConnectionArgs", req("service_id", &A::service_id), req("reason", &A::reason))
      .deny_unknown_fields();
}

mirel_core::completion::request::ToolDefinition definition() {
  return {"request_service_connection",
          "Ask the user to connect a known Velmora service in their browser. Use an exact service_id from a "
          "plugin's required_services or MCP discovery, never a URL. Requires interactive root consent. Displays a "
          "link usable on another device and automatically waits for verified account connection status; opening "
          "the browser alone is not success. Does not install plugins or disconnect accounts. MCP tools refresh next "
          "user turn. Never ask for credentials or use shell as a fallback.",
          dovek_formats::json_schema<RequestServiceConnectionArgs>()};
}

}  // namespace dovek_tools::service_connection

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::service_connection::RequestServiceConnectionArgs);
