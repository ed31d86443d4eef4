#pragma once

// OpenSSL's libcrypto: digests and secure random bytes. A dozen calls that a few operations make
// (identifiers, sign-in, file hashes) would otherwise map the whole library into every run.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Crypto {
  decltype(&::BIO_free) BIO_free;
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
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
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
  decltype(&::RAND_bytes) RAND_bytes;
  decltype(&::SHA256) SHA256;
  decltype(&::X509_STORE_add_cert) X509_STORE_add_cert;
  decltype(&::X509_free) X509_free;
};

// libcrypto.so.3, opened on the first call.
[[nodiscard]] std::expected<const Crypto*, Error> crypto_library();

// The table for callers with no way to report a failure (see required()).
const Crypto& crypto();

}  // namespace dovek_dynlib
