#pragma once

// Where a session's web search goes: the configured search service, which an environment
// variable may replace for the process, and the backend built on it.

#include <memory>
#include <string>
#include <string_view>

namespace dovek_env {
class Environment;
}

namespace dovek_tools::search_api {

class SearchBackend;
class SearchCredentialProvider;

inline constexpr std::string_view kSearchUrlVariable = "SEARCH_API_V2_URL";
// Why a command-line registry without credentials cannot search.
inline constexpr std::string_view kRegistryAuthUnavailable = "velmora auth is unavailable for this registry";
// Why a server session without a signed-in account cannot search.
inline constexpr std::string_view kLoginRequired = "Velmora login required; run /login, then retry the tool";

// The variable's value with its surrounding white space removed when that is not empty, else
// `configured` (the `search_api_url` setting).
std::string search_endpoint(const dovek_env::Environment& env, std::string_view configured);

// The search service at `endpoint` with the credentials, or, without credentials, a backend that
// refuses every call for `unavailable_reason`.
std::shared_ptr<SearchBackend> search_backend(std::string_view endpoint,
                                              std::shared_ptr<const SearchCredentialProvider> credentials,
                                              std::string_view unavailable_reason);

}  // namespace dovek_tools::search_api
