/*
 * Computes SHA-256 and SHA-1 digests with OpenSSL functions reached through the table that
 * dovek_dynlib::crypto() returns. Input held whole goes through a one-shot call; input in pieces
 * goes through a Sha256 object, whose context is set up by the constructor, fed by update and
 * closed by finish_hex. A failed OpenSSL call surfaces as a runtime_error.
 */
#include "formats/digest.h"

#include <stdexcept>

#include "dynlib/crypto.h"

namespace dovek_formats {

namespace {

// Writes the high nibble first and two digits for every byte, so 0x0a becomes "0a" and a 32-byte
// digest 64 characters.
std::string digest_hex_text(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; the destructor must therefore stay in
// this file, where Impl is complete.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// Failures below mean OpenSSL itself is broken (no SHA-256 available): no caller can recover.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  const auto& ssl = dovek_dynlib::crypto();
  impl_->ctx = ssl.EVP_MD_CTX_new();
  if (!impl_->ctx || ssl.EVP_DigestInit_ex(impl_->ctx, ssl.EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

Sha256::~Sha256() { dovek_dynlib::crypto().EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (dovek_dynlib::crypto().EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising closes the context, and nothing here initialises it again, so neither update nor a
  // second finish_hex may follow.
  if (dovek_dynlib::crypto().EVP_DigestFinal_ex(impl_->ctx, digest, &len) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  return digest_hex_text(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when OpenSSL itself is broken (no SHA-256 available): no caller can recover.
  const auto& ssl = dovek_dynlib::crypto();
  if (ssl.EVP_Digest(bytes.data(), bytes.size(), digest, &len, ssl.EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest_hex_text(digest, len);
}

std::string sha1_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& ssl = dovek_dynlib::crypto();
  if (ssl.EVP_Digest(bytes.data(), bytes.size(), digest, &len, ssl.EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 digest failed");
  // The length is passed because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace dovek_formats
