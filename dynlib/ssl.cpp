/*
 * Binds two libssl functions into a static table on the first call and returns that same outcome,
 * table or error, afterwards.
 */
#include "dynlib/ssl.h"

namespace dovek_dynlib {

std::expected<const Ssl*, Error> ssl() {
  static const auto loaded = []() -> std::expected<const Ssl*, Error> {
    static Ssl api;
    Loader lib("libssl.so.3");
    lib.bind(api.SSL_CTX_get_cert_store, "SSL_CTX_get_cert_store");
    lib.bind(api.SSL_CTX_set_alpn_protos, "SSL_CTX_set_alpn_protos");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
