#pragma once

// The web search client's token for one account.

#include <memory>
#include <string>

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_tools::search_api {
class SearchCredentialProvider;
}

namespace dovek_runtime::search_credentials {

// A fresh token of `account` from `provider` at every call, raced against the call's cancel:
// never the token of another account that signed in meanwhile.
std::shared_ptr<const dovek_tools::search_api::SearchCredentialProvider> for_account(
    std::shared_ptr<const credentials::CredentialProvider> provider, std::string account);

}  // namespace dovek_runtime::search_credentials
