#pragma once

// The checks on the socket a parent host chose for its clients, made before it is bound: a
// private folder of the daemon's own user, and no other live server or foreign file on the path.

#include <expected>
#include <filesystem>

#include "fs/file.h"
#include "velmora-program/error.h"

namespace velmora::cmd::app_server::parent {

// Succeeds when the socket may be bound: nothing is at the path, or an owned socket there has
// no listener (a stale file, which the bind replaces). `lock` is the open daemon lock, whose
// owner the folder must have.
[[nodiscard]] std::expected<void, velmora_program::CliError> check_parent_socket(const std::filesystem::path& socket,
                                                                                 const dovek_fs::file::Fd& lock);

}  // namespace velmora::cmd::app_server::parent
