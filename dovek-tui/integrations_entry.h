#pragma once

// The rows of the integrations dialog and the actions they carry to the chat dispatcher.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dovek_tui::integrations_dialog {

// Lists the integrations again.
struct ListAction {
  friend bool operator==(const ListAction&, const ListAction&) = default;
};
// Opens the MCP dialog on the account connections.
struct OpenMcpServer {
  std::string name;  // the dialog key of the server to focus; empty: none
  friend bool operator==(const OpenMcpServer&, const OpenMcpServer&) = default;
};
struct InstallAction {
  std::string plugin_id;
  std::string revision;
  uint64_t generation = 0;
  friend bool operator==(const InstallAction&, const InstallAction&) = default;
};
struct UninstallAction {
  std::string plugin_id;
  uint64_t generation = 0;
  friend bool operator==(const UninstallAction&, const UninstallAction&) = default;
};
using IntegrationAction = std::variant<ListAction, OpenMcpServer, InstallAction, UninstallAction>;

struct IntegrationEntry {
  std::string label;
  std::string detail;                       // the row's second line
  std::optional<IntegrationAction> action;  // none: the row cannot be acted on
  friend bool operator==(const IntegrationEntry&, const IntegrationEntry&) = default;
};

// What the dispatcher answers to an action.
struct IntegrationsView {
  std::vector<IntegrationEntry> entries;
  std::optional<std::string> footer;
};

}  // namespace dovek_tui::integrations_dialog
