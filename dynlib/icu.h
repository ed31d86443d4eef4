#pragma once

// ICU's common library: character properties, case mappings, normalisation, international
// domain names, and the break iterators of graphemes and line-break opportunities. Its data
// library alone is some 30 MB to map, and most runs never classify a character beyond ASCII.

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Icu {
  decltype(&::u_charType) u_charType;
  decltype(&::u_hasBinaryProperty) u_hasBinaryProperty;
  decltype(&::u_isUWhiteSpace) u_isUWhiteSpace;
  decltype(&::uidna_nameToASCII_UTF8) uidna_nameToASCII_UTF8;
  decltype(&::uidna_openUTS46) uidna_openUTS46;
  decltype(&::u_getIntPropertyValue) u_getIntPropertyValue;
  decltype(&::ubrk_open) ubrk_open;
  decltype(&::ubrk_close) ubrk_close;
  decltype(&::ubrk_setUText) ubrk_setUText;
  decltype(&::ubrk_first) ubrk_first;
  decltype(&::ubrk_next) ubrk_next;
  decltype(&::ubrk_getRuleStatus) ubrk_getRuleStatus;
  decltype(&::utext_openUTF8) utext_openUTF8;
  decltype(&::utext_close) utext_close;
  decltype(&::u_strToUpper) u_strToUpper;
  decltype(&::u_strToLower) u_strToLower;
  decltype(&::u_foldCase) u_foldCase;
  decltype(&::unorm2_getNFCInstance) unorm2_getNFCInstance;
  decltype(&::unorm2_normalize) unorm2_normalize;
  decltype(&::unorm2_getNFDInstance) unorm2_getNFDInstance;
  decltype(&::unorm2_getDecomposition) unorm2_getDecomposition;
  decltype(&::ucnv_convert) ucnv_convert;
};

// libicuuc of the version the program was built against, opened on the first call.
[[nodiscard]] std::expected<const Icu*, Error> icu_library();

// The table for callers with no way to report a failure: ICU belongs to every installation, so a
// failure ends the program with the loader's message, as a missing library at start would.
const Icu& icu();

}  // namespace dovek_dynlib
