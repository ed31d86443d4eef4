#pragma once

// What a person is shown before a plugin is installed for the organization.

#include <expected>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "execution-contracts/cancel.h"
#include "formats/json_value.h"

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

// A JSON value for the model, or the text of the tool's error.
using ToolAnswer = std::expected<dovek_formats::json::Value, std::string>;

// The session's plugin management, which the plugin tools call: consent and waiting for the user
// happen inside it.
class PluginManagement {
 public:
  virtual ~PluginManagement() = default;
  [[nodiscard]] virtual dovek_async::Async<ToolAnswer> request_connection(
      std::string service_id, std::string reason, dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
  [[nodiscard]] virtual dovek_async::Async<ToolAnswer> search(
      std::string query, dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
  [[nodiscard]] virtual dovek_async::Async<ToolAnswer> request_install(
      std::string plugin_id, std::string revision, std::string reason,
      dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
};

}  // namespace dovek_tools::plugin_management
