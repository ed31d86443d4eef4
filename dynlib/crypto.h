#pragma once

// OpenSSL's libcrypto: digests and secure random bytes. A dozen calls that a few operations make
// (identifiers, sign-in, file hashes) would otherwise map the whole library into every run.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Crypto {
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::ERR_error_string_n) ERR_error_string_n;
  decltype(&::ERR_get_error) ERR_get_error;
  decltype(&::EVP_Digest) EVP_Digest;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_sha1) EVP_sha1;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::RAND_bytes) RAND_bytes;
  decltype(&::SHA256) SHA256;
};

// libcrypto.so.3, opened on the first call.
[[nodiscard]] std::expected<const Crypto*, Error> crypto_library();

// The table for callers with no way to report a failure (see required()).
const Crypto& crypto();

}  // namespace dovek_dynlib
