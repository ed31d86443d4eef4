#pragma once

// What a person is shown before a plugin is installed for the organization.

#include <string>
#include <vector>

namespace dovek_tools::plugin_management {

struct PluginInstallPreview {
  std::string organization_id;
  std::string plugin_id;
  std::string revision;
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;  // one ready-made line each
  std::string reason;                     // the model's

  std::string summary() const;
};

// The plugin tools' error: one text.
struct PluginToolError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace dovek_tools::plugin_management
