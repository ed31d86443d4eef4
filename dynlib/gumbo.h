#pragma once

// gumbo: the image links of a gallery page.

#include <gumbo.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Gumbo {
  decltype(&::gumbo_destroy_output) gumbo_destroy_output;
  decltype(&::gumbo_get_attribute) gumbo_get_attribute;
  decltype(&::gumbo_parse_with_options) gumbo_parse_with_options;
  const GumboOptions* default_options;
};

// libgumbo.so.1, opened on the first call.
[[nodiscard]] std::expected<const Gumbo*, Error> gumbo();

}  // namespace dovek_dynlib
