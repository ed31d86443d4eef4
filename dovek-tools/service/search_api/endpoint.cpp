#include "dovek-tools/service/search_api/endpoint.h"

#include "dovek-tools/service/search_api/web_run.h"
#include "env/environment.h"
#include "text/text.h"

namespace dovek_tools::search_api {

std::string search_endpoint(const dovek_env::Environment& env, std::string_view configured) {
  if (auto v = env.get(kSearchUrlVariable)) {
    std::string_view trimmed = dovek_text::trim_white_space(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(configured);
}

std::shared_ptr<SearchBackend> search_backend(std::string_view endpoint,
                                              std::shared_ptr<const SearchCredentialProvider> credentials,
                                              std::string_view unavailable_reason) {
  if (!credentials) return SearchBackend::unavailable(std::string(unavailable_reason));
  return SearchBackend::ready(endpoint, std::move(credentials));
}

}  // namespace dovek_tools::search_api
