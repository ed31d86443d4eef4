#pragma once

// The parent mode on a Unix socket once the daemon lock is held and the socket checked: the
// parent link on standard input and output (credentials asked of the parent, the folders it
// grants), and the parent's clients on the socket, accepted only once the parent has answered the
// first credential request and the sessions of an update's restart are reopened.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/memory/server_memory.h"
#include "velmora-program/error.h"

namespace velmora::cmd::app_server::parent {

struct HostInputs {
  dovek_config::paths::Paths paths;
  dovek_config::Config config;
  std::string name;
  uint64_t auth_epoch = 0;
  std::filesystem::path socket;
  std::filesystem::path workspace;
  dovek_app_server::memory::Policy memory{};
  int input_fd = 0;
  int output_fd = 1;
};

// Serves until the parent closes its link (success), the server is told to stop (success), or
// the first failure; then shuts the hub down and removes the socket file.
[[nodiscard]] std::expected<void, velmora_program::CliError> serve_parent(HostInputs inputs);

}  // namespace velmora::cmd::app_server::parent
