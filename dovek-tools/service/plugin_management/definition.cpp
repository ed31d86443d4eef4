/*
 * Describes the arguments of the plugin search and install tools and builds the definitions the
 * model is given. Each describe() record feeds both the schema placed in the definition and the
 * codec defined at the end, so the two agree on field names and on what is required.
 */
#include "dovek-tools/service/plugin_management/definition.h"

#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::plugin_management {

constexpr auto describe(dovek_formats::tag_t<ListPluginsArgs>) {
  using namespace dovek_formats;
  // The record name differs from the struct name. A misspelled field is refused rather than
  // ignored, which would otherwise turn a search into browsing.
  return record<ListPluginsArgs>("PluginSearchArgs", opt("query", &ListPluginsArgs::query)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<RequestPluginInstallArgs>) {
  using namespace dovek_formats;
  using A = RequestPluginInstallArgs;
  return record<A>("PluginInstallArgs", req("plugin_id", &A::plugin_id), req("revision", &A::revision),
                   req("reason", &A::reason))
      .deny_unknown_fields();
}

// The names returned here are spelled again as kName in tools.cpp and must stay equal to them.
mirel_core::completion::request::ToolDefinition definition(bool install) {
  if (!install) {
    return {"list_available_plugins_to_install",
            "Search the admitted plugin catalog by name or capability. Use when asked about plugins or when "
            "available tools cannot meet the user's need. Returns bounded results with exact IDs, revisions, "
            "capabilities and installation states; query may be empty to browse. Never guess plugins from local "
            "files.",
            dovek_formats::json_schema<ListPluginsArgs>()};
  }
  // The description names the search tool literally, so renaming that tool means changing this
  // text too.
  return {"request_plugin_install",
          "Request explicit user approval to install one catalog plugin for the organization. Use the exact ID and "
          "revision returned by list_available_plugins_to_install. Interactive root only; never use shell as a "
          "fallback. Does not update plugins or connect accounts. Activation starts next user turn.",
          dovek_formats::json_schema<RequestPluginInstallArgs>()};
}

}  // namespace dovek_tools::plugin_management

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::plugin_management::ListPluginsArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::plugin_management::RequestPluginInstallArgs);
