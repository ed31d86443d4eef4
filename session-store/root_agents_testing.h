/*
 * Supplies two valid session ids and a way to compare results as text.
 */
#pragma once

// Shared fixtures of the root-agent store tests.

#include <string>
#include <string_view>

#include "session-store/root_agents.h"

namespace dovek_session_store::root_agents::root_agents_testing {

// Sorts before kB, which the discovery test's expected order relies on.
inline constexpr std::string_view kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

template <class T>
std::string message(const Result<T>& r) {
  // Drops the value, so tests can compare success and failure alike.
  return r ? std::string("ok") : r.error().message();
}

}  // namespace dovek_session_store::root_agents::root_agents_testing
