/*
 * Binds Oniguruma's functions and two of its data objects, then initialises the library once
 * before the table is handed out.
 */
#include "dynlib/onig.h"

namespace dovek_dynlib {

std::expected<const Onig*, Error> onig() {
  static const auto loaded = []() -> std::expected<const Onig*, Error> {
    static Onig api;
    Loader lib("libonig.so.5");
    lib.bind(api.onig_initialize, "onig_initialize");
    lib.bind(api.onig_new, "onig_new");
    lib.bind(api.onig_free, "onig_free");
    lib.bind(api.onig_search, "onig_search");
    lib.bind(api.onig_region_new, "onig_region_new");
    lib.bind(api.onig_region_free, "onig_region_free");
    lib.bind(api.utf8, "OnigEncodingUTF8");
    lib.bind(api.syntax_ruby, "OnigSyntaxRuby");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    // Must follow the result check: with a failed bind, the function pointer or the encoding could
    // be null.
    OnigEncoding encodings[] = {api.utf8};
    api.onig_initialize(encodings, 1);
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
