#pragma once

// The toolchain host's name and its factory, for those that pass a factory along without
// starting shells.

#include <filesystem>
#include <functional>
#include <memory>

namespace dovek_tools::shell_process {

class ToolchainHost;

// Makes the host of the program at `executable` over the store folder `store`.
using ToolchainHostFactory = std::function<std::shared_ptr<const ToolchainHost>(const std::filesystem::path& executable,
                                                                                const std::filesystem::path& store)>;

}  // namespace dovek_tools::shell_process
