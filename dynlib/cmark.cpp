/*
 * Loads the GFM build of cmark and its extensions library at run time, and hands out a table of
 * function pointers for each. Each table is filled on the first request; later requests get the
 * same pointer or the same error. The extensions depend on the core, so cmark_extensions() goes
 * through cmark() first, and it registers the extensions before returning. Call it before looking
 * one up by name in the core table.
 */
#include "dynlib/cmark.h"

namespace dovek_dynlib {

std::expected<const Cmark*, Error> cmark() {
  static const auto loaded = []() -> std::expected<const Cmark*, Error> {
    static Cmark api;
    Loader lib("libcmark-gfm.so.0.29.0.gfm.6");
    lib.bind(api.cmark_iter_free, "cmark_iter_free");
    lib.bind(api.cmark_iter_get_node, "cmark_iter_get_node");
    lib.bind(api.cmark_iter_new, "cmark_iter_new");
    lib.bind(api.cmark_iter_next, "cmark_iter_next");
    lib.bind(api.cmark_node_free, "cmark_node_free");
    lib.bind(api.cmark_node_get_type, "cmark_node_get_type");
    lib.bind(api.cmark_node_get_type_string, "cmark_node_get_type_string");
    lib.bind(api.cmark_node_get_literal, "cmark_node_get_literal");
    lib.bind(api.cmark_node_get_url, "cmark_node_get_url");
    lib.bind(api.cmark_node_first_child, "cmark_node_first_child");
    lib.bind(api.cmark_node_next, "cmark_node_next");
    lib.bind(api.cmark_node_parent, "cmark_node_parent");
    lib.bind(api.cmark_parser_feed, "cmark_parser_feed");
    lib.bind(api.cmark_parser_finish, "cmark_parser_finish");
    lib.bind(api.cmark_parser_free, "cmark_parser_free");
    lib.bind(api.cmark_parser_new, "cmark_parser_new");
    lib.bind(api.cmark_find_syntax_extension, "cmark_find_syntax_extension");
    lib.bind(api.cmark_parser_attach_syntax_extension, "cmark_parser_attach_syntax_extension");
    // Asked once after all the binds, so the table is handed out only when the loader reports
    // success.
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

std::expected<const CmarkExtensions*, Error> cmark_extensions() {
  static const auto loaded = []() -> std::expected<const CmarkExtensions*, Error> {
    // The extensions register themselves in the core library's registry.
    if (auto core = cmark(); !core) return std::unexpected(core.error());
    static CmarkExtensions api;
    // Carries the same version as the core's file name above; change the two together.
    Loader lib("libcmark-gfm-extensions.so.0.29.0.gfm.6");
    lib.bind(api.cmark_gfm_core_extensions_ensure_registered, "cmark_gfm_core_extensions_ensure_registered");
    lib.bind(api.cmark_gfm_extensions_get_table_columns, "cmark_gfm_extensions_get_table_columns");
    lib.bind(api.cmark_gfm_extensions_get_table_alignments, "cmark_gfm_extensions_get_table_alignments");
    lib.bind(api.cmark_gfm_extensions_get_table_row_is_header, "cmark_gfm_extensions_get_table_row_is_header");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    // Must follow the result check, because it calls through a pointer bound just above. It runs
    // once, as part of the static's initialisation.
    api.cmark_gfm_core_extensions_ensure_registered();
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
