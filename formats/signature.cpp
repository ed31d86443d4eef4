/*
 * Verifies Ed25519 signatures with OpenSSL functions called through the table that crypto_library
 * returns. from_pem loads the key once to refuse unsuitable PEM, then keeps only the text. verify
 * loads it again on each call, so no key object is held between calls.
 */
#include "formats/signature.h"

#include <openssl/pem.h>

#include "dynlib/crypto.h"

namespace dovek_formats::signature {

// The build's key text (signing_key.cpp, generated); empty when the build set none.
extern const char* const kBuildSigningKey;

namespace {

constexpr size_t kSignatureBytes = 64;

// Frees the key on every way out, including when load has filled it and then refuses its type. The
// table c must outlive it.
struct Key {
  const dovek_dynlib::Crypto& c;
  EVP_PKEY* key = nullptr;
  ~Key() {
    if (key) c.EVP_PKEY_free(key);
  }
};

// The loaded Ed25519 key of `pem`, or why it is not one.
[[nodiscard]] std::expected<void, std::string> load(const dovek_dynlib::Crypto& c, std::string_view pem, Key& out) {
  BIO* bio = c.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::unexpected("could not read the public key");
  out.key = c.PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  c.BIO_free(bio);
  // A failed read leaves entries in OpenSSL's error queue, which later calls on this thread could
  // take for their own.
  c.ERR_clear_error();
  if (!out.key) return std::unexpected("the public key is not a PEM public key");
  if (c.EVP_PKEY_get_id(out.key) != EVP_PKEY_ED25519) return std::unexpected("the public key is not an Ed25519 key");
  return {};
}

}  // namespace

// The line feed marks where the context ends; without it "ab" with "c" and "a" with "bc" would
// give the same bytes.
std::string signed_message(std::string_view context, std::string_view sha256_hex) {
  std::string m(context);
  m += '\n';
  m += sha256_hex;
  return m;
}

std::optional<SignatureVerifier> SignatureVerifier::release() {
  std::string_view pem = kBuildSigningKey;
  if (pem.empty()) return std::nullopt;
  auto v = from_pem(pem);
  // A key that fails to load gives the same empty result as no key, and the reason is dropped.
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::expected<SignatureVerifier, std::string> SignatureVerifier::from_pem(std::string_view pem) {
  auto lib = dovek_dynlib::crypto_library();
  if (!lib) return std::unexpected(lib.error().message);
  Key k{**lib};
  if (auto ok = load(**lib, pem, k); !ok) return std::unexpected(ok.error());
  return SignatureVerifier(std::string(pem));
}

std::expected<void, std::string> SignatureVerifier::verify(std::string_view context, std::string_view sha256_hex,
                                                           std::string_view signature) const {
  auto lib = dovek_dynlib::crypto_library();
  if (!lib) return std::unexpected(lib.error().message);
  const dovek_dynlib::Crypto& c = **lib;
  if (signature.size() != kSignatureBytes) return std::unexpected("the signature is not 64 bytes");
  Key k{c};
  if (auto ok = load(c, pem_, k); !ok) return std::unexpected(ok.error());
  EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
  if (!ctx) return std::unexpected("out of memory");
  const std::string message = signed_message(context, sha256_hex);
  // The digest type is null because Ed25519 does its own hashing and takes the whole message in
  // one call, hence no update step.
  int rc = c.EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k.key);
  if (rc == 1)
    rc = c.EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  c.EVP_MD_CTX_free(ctx);
  c.ERR_clear_error();
  // Only 1 means a match; 0 and negative results, from either call, count as refusal.
  if (rc != 1) return std::unexpected("the signature does not match");
  return {};
}

}  // namespace dovek_formats::signature
