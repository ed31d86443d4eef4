/*
 * Builds a static table of ICU functions on first use, with the library name and the symbol names
 * both derived from the ICU headers in the build. icu_library() reports a failure to its caller;
 * icu() ends the program on one.
 */
#include "dynlib/icu.h"

// The exported names carry the version suffix that ICU's headers add to every function name.
#define DOVEK_ICU_QUOTE2(x) #x
// Two levels are needed because # stringizes its argument unexpanded. The outer macro first lets
// ICU's renaming macros expand: with major version 74 and default renaming, u_charType becomes
// "u_charType_74", where a single level would give "u_charType".
#define DOVEK_ICU_QUOTE(x) DOVEK_ICU_QUOTE2(x)

namespace dovek_dynlib {

std::expected<const Icu*, Error> icu_library() {
  static const auto loaded = []() -> std::expected<const Icu*, Error> {
    static Icu api;
    // Adjacent literals join, so major version 74 gives "libicuuc.so.74", matching the suffix of
    // the symbols looked up below.
    Loader lib("libicuuc.so." DOVEK_ICU_QUOTE(U_ICU_VERSION_MAJOR_NUM));
    lib.bind(api.u_charType, DOVEK_ICU_QUOTE(u_charType));
    lib.bind(api.u_hasBinaryProperty, DOVEK_ICU_QUOTE(u_hasBinaryProperty));
    lib.bind(api.u_isUWhiteSpace, DOVEK_ICU_QUOTE(u_isUWhiteSpace));
    lib.bind(api.uidna_nameToASCII_UTF8, DOVEK_ICU_QUOTE(uidna_nameToASCII_UTF8));
    lib.bind(api.uidna_openUTS46, DOVEK_ICU_QUOTE(uidna_openUTS46));
    lib.bind(api.u_getIntPropertyValue, DOVEK_ICU_QUOTE(u_getIntPropertyValue));
    lib.bind(api.ubrk_open, DOVEK_ICU_QUOTE(ubrk_open));
    lib.bind(api.ubrk_close, DOVEK_ICU_QUOTE(ubrk_close));
    lib.bind(api.ubrk_setUText, DOVEK_ICU_QUOTE(ubrk_setUText));
    lib.bind(api.ubrk_first, DOVEK_ICU_QUOTE(ubrk_first));
    lib.bind(api.ubrk_next, DOVEK_ICU_QUOTE(ubrk_next));
    lib.bind(api.ubrk_getRuleStatus, DOVEK_ICU_QUOTE(ubrk_getRuleStatus));
    lib.bind(api.utext_openUTF8, DOVEK_ICU_QUOTE(utext_openUTF8));
    lib.bind(api.utext_close, DOVEK_ICU_QUOTE(utext_close));
    lib.bind(api.u_strToUpper, DOVEK_ICU_QUOTE(u_strToUpper));
    lib.bind(api.u_strToLower, DOVEK_ICU_QUOTE(u_strToLower));
    lib.bind(api.u_foldCase, DOVEK_ICU_QUOTE(u_foldCase));
    lib.bind(api.unorm2_getNFCInstance, DOVEK_ICU_QUOTE(unorm2_getNFCInstance));
    lib.bind(api.unorm2_normalize, DOVEK_ICU_QUOTE(unorm2_normalize));
    lib.bind(api.unorm2_getNFDInstance, DOVEK_ICU_QUOTE(unorm2_getNFDInstance));
    lib.bind(api.unorm2_getDecomposition, DOVEK_ICU_QUOTE(unorm2_getDecomposition));
    lib.bind(api.ucnv_convert, DOVEK_ICU_QUOTE(ucnv_convert));
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

const Icu& icu() {
  // The reference is bound once, so later calls skip the check in required().
  static const Icu& api = *required(icu_library());
  return api;
}

}  // namespace dovek_dynlib
