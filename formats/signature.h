#pragma once

// Detached Ed25519 signatures over a file's SHA-256, checked against a public key. The key that
// vouches for NORV toolchains and releases is set when the program is built; a build that sets
// none trusts no signature at all.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_formats::signature {

// What a signature covers, so that one made for a toolchain never passes for a release.
inline constexpr std::string_view kToolchainContext = "velmora toolchain program";
inline constexpr std::string_view kReleaseContext = "velmora release bundle";

// The signed message: the context, a line feed, the lower-case hexadecimal SHA-256 of the file.
std::string signed_message(std::string_view context, std::string_view sha256_hex);

class SignatureVerifier {
 public:
  // The build's key; none when the build set no key.
  [[nodiscard]] static std::optional<SignatureVerifier> release();
  // An Ed25519 public key in PEM ("-----BEGIN PUBLIC KEY-----"); anything else is refused.
  [[nodiscard]] static std::expected<SignatureVerifier, std::string> from_pem(std::string_view pem);

  // Whether `signature` (64 raw bytes) signs signed_message(context, sha256_hex) under the key.
  [[nodiscard]] std::expected<void, std::string> verify(std::string_view context, std::string_view sha256_hex,
                                                        std::string_view signature) const;

 private:
  explicit SignatureVerifier(std::string pem) : pem_(std::move(pem)) {}
  std::string pem_;
};

}  // namespace dovek_formats::signature
