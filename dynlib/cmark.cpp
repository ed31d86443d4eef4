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
    lib.bind(api.cmark_node_get_url, "cmark_node_get_url");
    lib.bind(api.cmark_parser_feed, "cmark_parser_feed");
    lib.bind(api.cmark_parser_finish, "cmark_parser_finish");
    lib.bind(api.cmark_parser_free, "cmark_parser_free");
    lib.bind(api.cmark_parser_new, "cmark_parser_new");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
