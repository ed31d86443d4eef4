#pragma once

// Oniguruma: the regular expressions of the syntax highlighter's grammars.

// The C library's <regex.h> also defines `struct re_registers` and `regex_t`: Oniguruma's are
// renamed here (the functions only take pointers to them) so both headers can meet.
#define ONIG_ESCAPE_REGEX_T_COLLISION 1
#define re_registers velmora_onig_re_registers
#include <oniguruma.h>
#undef re_registers

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Onig {
  decltype(&::onig_initialize) onig_initialize;
  decltype(&::onig_new) onig_new;
  decltype(&::onig_free) onig_free;
  decltype(&::onig_search) onig_search;
  decltype(&::onig_region_new) onig_region_new;
  decltype(&::onig_region_free) onig_region_free;
  OnigEncodingType* utf8;       // ONIG_ENCODING_UTF8
  OnigSyntaxType* syntax_ruby;  // ONIG_SYNTAX_RUBY, the dialect TextMate grammars are written in
};

// libonig.so.5, opened and initialised for UTF-8 on the first call.
[[nodiscard]] std::expected<const Onig*, Error> onig();

}  // namespace dovek_dynlib
