// libFuzzer target for the configuration reader: any config.toml text must read or fail with a
// report, and whatever reads must write and read back to the same configuration.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = dovek_config::Config::from_toml(text);
  if (!config) {
    // The report quotes the line it points at: its position must lie in the text.
    (void)config.error().to_string();
    return 0;
  }
  // A configuration that loads must save: a setting changed later is written with all the rest.
  auto written = dovek_config::Config::to_toml(*config);
  if (!written) std::abort();
  auto back = dovek_config::Config::from_toml(*written);
  if (!back) std::abort();
  back->warnings = config->warnings;
  if (!(*back == *config)) std::abort();
  return 0;
}
