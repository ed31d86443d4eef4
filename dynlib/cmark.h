#pragma once

// cmark-gfm: the Markdown links of a message.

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
  decltype(&::cmark_node_get_url) cmark_node_get_url;
  decltype(&::cmark_parser_feed) cmark_parser_feed;
  decltype(&::cmark_parser_finish) cmark_parser_finish;
  decltype(&::cmark_parser_free) cmark_parser_free;
  decltype(&::cmark_parser_new) cmark_parser_new;
};

// libcmark-gfm.so.0.29.0.gfm.6, opened on the first call.
[[nodiscard]] std::expected<const Cmark*, Error> cmark();

}  // namespace dovek_dynlib
