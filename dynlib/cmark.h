#pragma once

// cmark-gfm: Markdown parsed into a node tree and walked, with the GitHub table and
// strikethrough extensions from the extensions library.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Cmark {
  decltype(&::cmark_iter_free) cmark_iter_free;
  decltype(&::cmark_iter_get_node) cmark_iter_get_node;
  decltype(&::cmark_iter_new) cmark_iter_new;
  decltype(&::cmark_iter_next) cmark_iter_next;
  decltype(&::cmark_node_free) cmark_node_free;
  decltype(&::cmark_node_get_type) cmark_node_get_type;
  decltype(&::cmark_node_get_type_string) cmark_node_get_type_string;
  decltype(&::cmark_node_get_literal) cmark_node_get_literal;
  decltype(&::cmark_node_get_url) cmark_node_get_url;
  decltype(&::cmark_node_first_child) cmark_node_first_child;
  decltype(&::cmark_node_next) cmark_node_next;
  decltype(&::cmark_node_parent) cmark_node_parent;
  decltype(&::cmark_parser_feed) cmark_parser_feed;
  decltype(&::cmark_parser_finish) cmark_parser_finish;
  decltype(&::cmark_parser_free) cmark_parser_free;
  decltype(&::cmark_parser_new) cmark_parser_new;
  decltype(&::cmark_find_syntax_extension) cmark_find_syntax_extension;
  decltype(&::cmark_parser_attach_syntax_extension) cmark_parser_attach_syntax_extension;
};

// libcmark-gfm.so.0.29.0.gfm.6, opened on the first call.
[[nodiscard]] std::expected<const Cmark*, Error> cmark();

struct CmarkExtensions {
  decltype(&::cmark_gfm_core_extensions_ensure_registered) cmark_gfm_core_extensions_ensure_registered;
  decltype(&::cmark_gfm_extensions_get_table_columns) cmark_gfm_extensions_get_table_columns;
  decltype(&::cmark_gfm_extensions_get_table_alignments) cmark_gfm_extensions_get_table_alignments;
  decltype(&::cmark_gfm_extensions_get_table_row_is_header) cmark_gfm_extensions_get_table_row_is_header;
};

// libcmark-gfm-extensions.so.0.29.0.gfm.6, opened (after cmark()) on the first call, with its
// extensions registered, so that cmark_find_syntax_extension("table") and ("strikethrough")
// find them.
[[nodiscard]] std::expected<const CmarkExtensions*, Error> cmark_extensions();

}  // namespace dovek_dynlib
