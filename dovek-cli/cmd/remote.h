#pragma once

// Which of the account's machines the user means after `--host`: an id, or a name that only
// one online machine carries.

#include <expected>
#include <string_view>
#include <vector>

#include "hosts-protocol/v1/hosts.pb.h"
#include "velmora-program/error.h"

namespace velmora::cmd::remote {

// `machines` in the relay's order. An exact id wins over names; of the machines with that exact
// name (case matters) the one online is chosen. The errors name the machines the user can pick.
[[nodiscard]] std::expected<dovek_hosts_protocol::v1::Host, velmora_program::CliError> resolve_machine(
    const std::vector<dovek_hosts_protocol::v1::Host>& machines, std::string_view query);

}  // namespace velmora::cmd::remote
