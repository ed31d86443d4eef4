#pragma once

// OpenSSL's libssl, which libcurl has loaded already for TLS: the calls that set what a connection
// offers by ALPN where libcurl would offer its own choice, and that reach its trusted roots.

#include <openssl/ssl.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Ssl {
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store;
  decltype(&::SSL_CTX_set_alpn_protos) SSL_CTX_set_alpn_protos;
};

// libssl.so.3, opened on the first call.
[[nodiscard]] std::expected<const Ssl*, Error> ssl();

}  // namespace dovek_dynlib
