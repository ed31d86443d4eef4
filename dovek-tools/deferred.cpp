/*
 * Answers whether a tool is deferred: its name must be in a fixed list and the registry must hold
 * a factory for it.
 */
#include <algorithm>
#include <array>

#include "dovek-tools/registry.h"

namespace dovek_tools::registry {

namespace {

// The size is spelled out: removing a name without lowering it leaves an empty entry. Order is
// free, as the scan is linear.
constexpr std::array<std::string_view, 15> kDeferredTools = {
    "canvas",
    "megaplan",
    "image_gen",
    "cloud_task",
    "megareview",
    "memory_get",
    "memory_add",
    "memory_search",
    "memory_delete",
    "list_root_agents",
    "automation_update",
    "message_root_agent",
    "request_plugin_install",
    "request_service_connection",
    "list_available_plugins_to_install",
};

}  // namespace

bool ToolRegistry::is_deferred(std::string_view name) const {
  return std::ranges::find(kDeferredTools, name) != kDeferredTools.end() && factories_.contains(std::string(name));
}

}  // namespace dovek_tools::registry
