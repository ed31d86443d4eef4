#pragma once

// What the model sees of the plugin catalog search and of the install request: one definition
// function serves both tools.

#include <optional>
#include <string>

#include "formats/codec_fwd.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::plugin_management {

struct ListPluginsArgs {
  std::optional<std::string> query;  // none or empty: browse
  friend bool operator==(const ListPluginsArgs&, const ListPluginsArgs&) = default;
};

struct RequestPluginInstallArgs {
  std::string plugin_id;
  std::string revision;
  std::string reason;
  friend bool operator==(const RequestPluginInstallArgs&, const RequestPluginInstallArgs&) = default;
};

// false: list_available_plugins_to_install; true: request_plugin_install.
mirel_core::completion::request::ToolDefinition definition(bool install);

}  // namespace dovek_tools::plugin_management

DOVEK_DECLARE_CODEC(dovek_tools::plugin_management::ListPluginsArgs);
DOVEK_DECLARE_CODEC(dovek_tools::plugin_management::RequestPluginInstallArgs);
