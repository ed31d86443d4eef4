/*
 * Binds libgumbo's parser functions and its default options into a static table on the first call,
 * keeping that outcome for later calls.
 */
#include "dynlib/gumbo.h"

namespace dovek_dynlib {

std::expected<const Gumbo*, Error> gumbo() {
  static const auto loaded = []() -> std::expected<const Gumbo*, Error> {
    static Gumbo api;
    Loader lib("libgumbo.so.1");
    lib.bind(api.gumbo_destroy_output, "gumbo_destroy_output");
    lib.bind(api.gumbo_get_attribute, "gumbo_get_attribute");
    lib.bind(api.gumbo_parse_with_options, "gumbo_parse_with_options");
    // This symbol is a data object, so the looked-up address serves directly as the options
    // pointer.
    lib.bind(api.default_options, "kGumboDefaultOptions");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
