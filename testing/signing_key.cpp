/*
 * Makes an Ed25519 key pair in memory with OpenSSL, gives out its public half as PEM and signs
 * bytes with its private half. The constructor generates the pair once, so the PEM text and the
 * signatures of one object belong together. Signing a file uses the same signing step, over a
 * message built from a context and the contents' SHA-256 in hex.
 */
#include "testing/signing_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "formats/digest.h"
#include "formats/signature.h"

namespace dovek_testing {

struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
  // Also runs when the constructor throws, as impl_ is complete by then; EVP_PKEY_free accepts a
  // null key.
  ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("could not make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
}

SigningKey::~SigningKey() = default;

std::string SigningKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot call.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("could not sign");
  sig.resize(len);
  return sig;
}

std::string SigningKey::sign_file(std::string_view context, std::string_view contents) const {
  return sign(dovek_formats::signature::signed_message(context, dovek_formats::sha256_hex(contents)));
}

}  // namespace dovek_testing
