#pragma once

// The credentials of everything remote control does for the user: the machine's own sign-in,
// pinned to the account of the first credential it hands out. Remote control serves one
// account per run; a sign-in that moves to another account serves nothing through it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dovek-runtime/credentials.h"

namespace dovek_remote::credentials {

class HostCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit HostCredentials(std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> inner)
      : inner_(std::move(inner)) {}

  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override;
  // The inner account only once it is the pinned one.
  std::optional<std::string> signed_in_account() const override;

 private:
  // The pin once set, which the first credential's account sets for good.
  std::string pin(const std::string& account) const;

  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> inner_;
  // The relayed sessions ask from their own loops and the serve loop from its own, so the pin
  // keeps a lock, held only to read or set it.
  mutable std::mutex mu_;
  mutable std::optional<std::string> pin_;
};

}  // namespace dovek_remote::credentials
