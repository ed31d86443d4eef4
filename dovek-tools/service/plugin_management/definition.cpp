#include "dovek-tools/service/plugin_management/definition.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::plugin_management {

mirel_core::completion::request::ToolDefinition definition(bool install) {
  if (!install) {
    return {"list_available_plugins_to_install",
            "Search the admitted plugin catalog by name or capability. Use when asked about plugins or when "
            "available tools cannot meet the user's need. Returns bounded results with exact IDs, revisions, "
            "capabilities and installation states; query may be empty to browse. Never guess plugins from local "
            "files.",
            schema::parse(R"json({
  "additionalProperties": false,
  "properties": {"query": {"type": "string"}},
  "type": "object"
})json")};
  }
  return {"request_plugin_install",
          "Request explicit user approval to install one catalog plugin for the organization. Use the exact ID and "
          "revision returned by list_available_plugins_to_install. Interactive root only; never use shell as a "
          "fallback. Does not update plugins or connect accounts. Activation starts next user turn.",
          schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "plugin_id": {"type": "string"},
    "reason": {"type": "string"},
    "revision": {"type": "string"}
  },
  "required": ["plugin_id", "revision", "reason"],
  "type": "object"
})json")};
}

}  // namespace dovek_tools::plugin_management
