/*
 * Joins the preview's fields into one plain text, ending in the model's reason without a final
 * newline.
 */
#include "dovek-tools/plugin_management.h"

namespace dovek_tools::plugin_management {

std::string PluginInstallPreview::summary() const {
  std::string s = "Organization: " + organization_id + "\nPlugin: " + name + " (" + plugin_id +
                  ")\nVersion: " + version + "\nRevision: " + revision +
                  "\nInstalling adds this plugin to the whole organization.\nDeclared capabilities:\n";
  // With no capabilities, a blank line under the heading takes the place of the list.
  if (capabilities.empty()) s += '\n';
  for (const auto& c : capabilities) s += "- " + c + "\n";
  s += "Account connections require separate authorization.\nModel reason: " + reason;
  return s;
}

}  // namespace dovek_tools::plugin_management
