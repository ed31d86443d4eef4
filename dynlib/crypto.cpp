/*
 * Fills one table of libcrypto function pointers on first use and hands the same table to later
 * callers. crypto_library() returns a load failure as a value, while crypto() passes it to
 * required(), which ends the program.
 */
#include "dynlib/crypto.h"

namespace dovek_dynlib {

// The static local is initialised once, even when threads race to the first call. A failure is
// kept like a success, so later calls return the same error without trying again.
std::expected<const Crypto*, Error> crypto_library() {
  static const auto loaded = []() -> std::expected<const Crypto*, Error> {
    static Crypto api;
    Loader lib("libcrypto.so.3");
    lib.bind(api.BIO_free, "BIO_free");
    lib.bind(api.BIO_new_mem_buf, "BIO_new_mem_buf");
    lib.bind(api.ERR_clear_error, "ERR_clear_error");
    lib.bind(api.ERR_error_string_n, "ERR_error_string_n");
    lib.bind(api.ERR_get_error, "ERR_get_error");
    lib.bind(api.EVP_Digest, "EVP_Digest");
    lib.bind(api.EVP_DigestFinal_ex, "EVP_DigestFinal_ex");
    lib.bind(api.EVP_DigestInit_ex, "EVP_DigestInit_ex");
    lib.bind(api.EVP_DigestUpdate, "EVP_DigestUpdate");
    lib.bind(api.EVP_MD_CTX_free, "EVP_MD_CTX_free");
    lib.bind(api.EVP_MD_CTX_new, "EVP_MD_CTX_new");
    lib.bind(api.EVP_sha1, "EVP_sha1");
    lib.bind(api.EVP_sha256, "EVP_sha256");
    lib.bind(api.PEM_read_bio_X509, "PEM_read_bio_X509");
    lib.bind(api.RAND_bytes, "RAND_bytes");
    lib.bind(api.SHA256, "SHA256");
    lib.bind(api.X509_STORE_add_cert, "X509_STORE_add_cert");
    lib.bind(api.X509_free, "X509_free");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

const Crypto& crypto() {
  static const Crypto& api = *required(crypto_library());
  return api;
}

}  // namespace dovek_dynlib
