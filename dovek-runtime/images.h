#pragma once

// The image_gen tool's backend for a session: whether the session gets one at all, and the
// identity source it uses, which asks the session's credential provider for each request.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-tools/service/image_gen/backend.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config
namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_runtime::images {

// Read-only; shared by every image operation of a session.
class ImageCredentials final : public dovek_tools::image_gen::Credentials {
 public:
  ImageCredentials(std::optional<std::string> organization,
                   std::shared_ptr<const credentials::CredentialProvider> provider)
      : organization_(std::move(organization)), provider_(std::move(provider)) {}

  // The account, its organization chosen from the token's memberships (the configured one when
  // listed there) and the token. Any failure is the one sign-in error: the credential error is
  // not passed on.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_tools::image_gen::ImageIdentity, dovek_tools::image_gen::Error>>
  get(std::optional<std::string> stale) const override;

  const std::optional<std::string>& organization() const { return organization_; }

 private:
  std::optional<std::string> organization_;
  std::shared_ptr<const credentials::CredentialProvider> provider_;
};

// None without a provider, with an empty workspace, or with an empty image or Storage URL (as
// configured, untrimmed); otherwise a backend keeping its operations in "image-operations"
// under the state root, whose operation ids are scoped by the workspace.
std::shared_ptr<const dovek_tools::image_gen::backend::Service> backend(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
    std::shared_ptr<const credentials::CredentialProvider> credentials, std::string_view workspace);

}  // namespace dovek_runtime::images
