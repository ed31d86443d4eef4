#pragma once

// What the sources of the root-agent store share and nobody else uses.

#include <filesystem>
#include <string_view>

namespace dovek_session_store::root_agents::detail {

inline constexpr std::string_view kLogTarget = "dovek_session_store::root_agents";

// Whether a path exists, following symbolic links.
bool exists_following(const std::filesystem::path& p);

}  // namespace dovek_session_store::root_agents::detail
