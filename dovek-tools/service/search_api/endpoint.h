#pragma once

// Where a registry's web search goes: the configured search service, which an environment
// variable may replace for the process.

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
inline constexpr std::string_view kRegistryAuthUnavailable = "velmora auth is unavailable for this registry";

// The variable's value with its surrounding white space removed when that is not empty, else
// `configured` (the `search_api_url` setting).
std::string search_endpoint(const dovek_env::Environment& env, std::string_view configured);

// The search backend of a command-line registry: the service at `search_endpoint` with the
// credentials, or, without credentials, one that refuses every call for that reason.
std::shared_ptr<SearchBackend> registry_search_backend(const dovek_env::Environment& env, std::string_view configured,
                                                       std::shared_ptr<const SearchCredentialProvider> credentials);

}  // namespace dovek_tools::search_api
