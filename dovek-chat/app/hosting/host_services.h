#pragma once

// Services the terminal interface asks of the program outside the app-server protocol: the saved
// service tier, memory access and the managed-agents endpoint.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/app/memory_view.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace dovek_chat::app::hosting::host_services {

inline constexpr std::string_view kServiceTiers[] = {"unspecified", "standard", "fast", "ultra_fast"};

// Writes `service_tier` (an index into kServiceTiers) under config.lock.
[[nodiscard]] std::expected<void, velmora_program::CliError> set_service_tier(const dovek_config::paths::Paths& paths,
                                                                              uint8_t tier);

// The run's memory: switched off by --no-memory or not, and the workspace's store (none without
// memory). The refusals are the chat's memory texts (memory_view's kDisabled and kNotEnabled).
struct MemoryAccess {
  bool allowed = true;
  const memory_view::ScopeReader* store = nullptr;
  bool has_project = false;
};

struct MemoryOverview {
  memory_view::ScopeView global;
  std::optional<memory_view::ScopeView> project;
  friend bool operator==(const MemoryOverview&, const MemoryOverview&) = default;
};

// The global scope, and the project scope when the run has one.
[[nodiscard]] std::expected<MemoryOverview, velmora_program::CliError> memory_overview(const MemoryAccess& access);

// The configured managed-agents URL when set and not empty, else the built-in one.
std::string managed_agents_endpoint(const dovek_config::Config& config);

}  // namespace dovek_chat::app::hosting::host_services
