/*
 * Checks the verifier with a signature that must pass, variations that must not, unsuitable keys,
 * and the key the build may carry.
 */
#include "formats/signature.h"

#include <gtest/gtest.h>

#include "formats/digest.h"
#include "testing/signing_key.h"

namespace dovek_formats::signature {

// The header does not declare this, so the declaration is repeated here and its type must match
// the definition.
extern const char* const kBuildSigningKey;

namespace {

TEST(Signature, OnlyTheKeysOwnSignatureOverTheSameFilePasses) {
  dovek_testing::SigningKey key, other;
  auto verifier = SignatureVerifier::from_pem(key.public_pem());
  ASSERT_TRUE(verifier) << verifier.error();
  const std::string contents = "#!/bin/sh\necho norv\n";
  const std::string digest = sha256_hex(contents);
  const std::string good = key.sign_file(kToolchainContext, contents);
  EXPECT_TRUE(verifier->verify(kToolchainContext, digest, good));
  // Each row starts from the accepted call and changes the signature, the digest or the context
  // alone, so a refusal is owed to that one change.
  struct Case {
    const char* name;
    std::string_view context;
    std::string digest;
    std::string signature;
  };
  std::string flipped = good;
  // Flipping one bit keeps the length at 64, so this row gets past the size check to the signature
  // check itself.
  flipped[5] = static_cast<char>(flipped[5] ^ 1);
  const Case refused[] = {
      {"another key", kToolchainContext, digest, other.sign_file(kToolchainContext, contents)},
      {"another file", kToolchainContext, sha256_hex("changed"), good},
      {"another purpose", kReleaseContext, digest, good},
      {"a flipped bit", kToolchainContext, digest, flipped},
      {"too short", kToolchainContext, digest, good.substr(0, 63)},
      {"empty", kToolchainContext, digest, ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(verifier->verify(c.context, c.digest, c.signature)) << c.name;
}

TEST(Signature, KeysThatAreNotEd25519PublicKeysAreRefused) {
  EXPECT_FALSE(SignatureVerifier::from_pem(""));
  EXPECT_FALSE(SignatureVerifier::from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  // An RSA key is a public key, but not of the kind the signatures are made with.
  const char* rsa =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKGm9NgZiIwt6b/ONPN+kPB0PKf9pZ3k\n"
      "Ou6+ZpkqJQ5kw70tDbpodu6BA8TbWDMbs/QTU1jYQQV/4QjAi8zZoCUCAwEAAQ==\n"
      "-----END PUBLIC KEY-----\n";
  auto v = SignatureVerifier::from_pem(rsa);
  ASSERT_FALSE(v);
  // The exact text shows that the PEM was read and only the key type was refused.
  EXPECT_EQ(v.error(), "the public key is not an Ed25519 key");
}

// release also returns nothing for a key that will not load, so a build that sets a key must set
// one that does.
TEST(Signature, ABuildWithoutAKeyTrustsNothing) {
  if (std::string_view(kBuildSigningKey).empty()) EXPECT_FALSE(SignatureVerifier::release());
  else EXPECT_TRUE(SignatureVerifier::release());
}

}  // namespace
}  // namespace dovek_formats::signature
