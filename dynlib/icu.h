#pragma once

// ICU's common library: character properties and international domain names. Its data library
// alone is some 30 MB to map, and most runs never classify a character beyond ASCII.

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Icu {
  decltype(&::u_charType) u_charType;
  decltype(&::u_hasBinaryProperty) u_hasBinaryProperty;
  decltype(&::u_isUWhiteSpace) u_isUWhiteSpace;
  decltype(&::uidna_nameToASCII_UTF8) uidna_nameToASCII_UTF8;
  decltype(&::uidna_openUTS46) uidna_openUTS46;
};

// libicuuc of the version the program was built against, opened on the first call.
[[nodiscard]] std::expected<const Icu*, Error> icu_library();

// The table for callers with no way to report a failure: ICU belongs to every installation, so a
// failure ends the program with the loader's message, as a missing library at start would.
const Icu& icu();

}  // namespace dovek_dynlib
