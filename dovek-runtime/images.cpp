/*
 * Supplies the image tool with its backend and with the identity used for its requests. backend
 * decides from the configuration whether a session gets one and hands it an ImageCredentials that
 * holds the session's provider. That object later asks the provider for a credential, picks an
 * organization from the token and returns both with the account.
 */
#include "dovek-runtime/images.h"

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tools/service/storage.h"

namespace dovek_runtime::images {

namespace image_gen = dovek_tools::image_gen;

// A member coroutine that reads organization_ after it resumes, so this object must outlive the
// returned task.
dovek_async::Async<std::expected<image_gen::ImageIdentity, image_gen::Error>> ImageCredentials::get(
    std::optional<std::string> stale) const {
  auto credential = co_await provider_->credential(std::move(stale));
  if (!credential) co_return std::unexpected(image_gen::Error{image_gen::Error::Credentials{}});
  // The token is only read here; it is moved into the identity further down, once an organization
  // has been found.
  auto organization = dovek_tools::storage::selected_organization(
      credential->token,
      organization_ ? std::optional<std::string_view>(*organization_) : std::optional<std::string_view>());
  if (!organization) co_return std::unexpected(image_gen::Error{image_gen::Error::Credentials{}});
  co_return image_gen::ImageIdentity{std::move(credential->account), std::move(*organization),
                                     std::move(credential->token)};
}

std::shared_ptr<const image_gen::backend::Service> backend(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
    std::shared_ptr<const credentials::CredentialProvider> credentials, std::string_view workspace) {
  const auto& development = config.development;
  if (!credentials || development.image_api_url.empty() || workspace.empty() || development.storage_api_url.empty())
    return nullptr;
  // Stays empty without an integrations section, which leaves the choice of organization to the
  // token's claims.
  std::optional<std::string> organization;
  if (config.integrations) organization = config.integrations->organization;
  // The workspace scopes the operation ids its tool calls derive.
  return image_gen::backend::make_backend(
      development.image_api_url, development.storage_api_url, paths.root() / "image-operations",
      std::make_shared<const ImageCredentials>(std::move(organization), std::move(credentials)), workspace);
}

}  // namespace dovek_runtime::images
