/*
 * Drives the cmark-gfm library through its function table and turns the parsed document into
 * inline events. `walk` parses a text and hands its caller each step over the node tree; the
 * caller passes the steps it wants to `inline_event`, which answers with one event or nothing. The
 * nodes belong to a document that `walk` frees before it returns, so an event carries its text as
 * a copy.
 */
#include "dovek-tui/markdown_parse.h"

#include <cstring>
#include <memory>

namespace dovek_tui::markdown::parse {

namespace {

// An extension's nodes get their type number when the extension registers, so there is no constant
// to switch on and the name is compared instead.
bool is_type(const dovek_dynlib::Cmark& cm, cmark_node* node, const char* name) {
  const char* type = cm.cmark_node_get_type_string(node);
  return type != nullptr && std::strcmp(type, name) == 0;
}

}  // namespace

std::optional<Event> inline_event(const dovek_dynlib::Cmark& cm, cmark_event_type ev, cmark_node* node) {
  using Kind = Event::Kind;
  using Tag = Event::Tag;
  auto literal = [&] {
    const char* l = cm.cmark_node_get_literal(node);
    return std::string(l != nullptr ? l : "");
  };
  if (ev != CMARK_EVENT_ENTER && ev != CMARK_EVENT_EXIT) return std::nullopt;
  // A container such as emphasis is stepped on entry and on exit, which become Start and End; a
  // leaf such as text or code is stepped on entry alone, so its text comes once.
  const Kind edge = ev == CMARK_EVENT_ENTER ? Kind::Start : Kind::End;
  switch (cm.cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
      return Event{.kind = Kind::Text, .text = literal()};
    case CMARK_NODE_CODE:
      return Event{.kind = Kind::Code, .text = literal()};
    case CMARK_NODE_CODE_BLOCK: {
      // An indented line parses as a code block; its text still shows, without the block's end.
      std::string text = literal();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // A block with no text (a line of tildes opens one) gives no span.
      if (text.empty()) return std::nullopt;
      return Event{.kind = Kind::Text, .text = std::move(text)};
    }
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
      return Event{.kind = Kind::Break};
    case CMARK_NODE_EMPH:
      return Event{.kind = edge, .tag = Tag::Emphasis};
    case CMARK_NODE_STRONG:
      return Event{.kind = edge, .tag = Tag::Strong};
    case CMARK_NODE_LINK: {
      const char* url = cm.cmark_node_get_url(node);
      return Event{.kind = edge, .tag = Tag::Link, .text = url != nullptr ? url : ""};
    }
    // Paragraphs, images and the like give no event, yet text nodes inside them are steps of their
    // own and still show.
    default:
      if (is_type(cm, node, "strikethrough")) return Event{.kind = edge, .tag = Tag::Strikethrough};
      return std::nullopt;
  }
}

bool walk(std::string_view text, bool tables,
          const std::function<void(const dovek_dynlib::Cmark&, cmark_event_type, cmark_node*)>& visit) {
  auto core = dovek_dynlib::cmark();
  auto ext = dovek_dynlib::cmark_extensions();
  if (!core || !ext) return false;
  const dovek_dynlib::Cmark& cm = **core;
  auto parser_free = [&cm](cmark_parser* p) { cm.cmark_parser_free(p); };
  // The deleters call through `cm`; locals are destroyed in reverse order, so the iterator goes
  // first, then the document, then the parser.
  std::unique_ptr<cmark_parser, decltype(parser_free)> parser(cm.cmark_parser_new(CMARK_OPT_DEFAULT), parser_free);
  if (!parser) return false;
  static cmark_syntax_extension* const strike = cm.cmark_find_syntax_extension("strikethrough");
  static cmark_syntax_extension* const table = cm.cmark_find_syntax_extension("table");
  // Extensions must be attached before any text is fed, since they take part in the parse itself.
  if (strike != nullptr) cm.cmark_parser_attach_syntax_extension(parser.get(), strike);
  if (tables && table != nullptr) cm.cmark_parser_attach_syntax_extension(parser.get(), table);
  cm.cmark_parser_feed(parser.get(), text.data(), text.size());
  auto node_free = [&cm](cmark_node* n) { cm.cmark_node_free(n); };
  std::unique_ptr<cmark_node, decltype(node_free)> doc(cm.cmark_parser_finish(parser.get()), node_free);
  if (!doc) return false;
  auto iter_free = [&cm](cmark_iter* i) { cm.cmark_iter_free(i); };
  std::unique_ptr<cmark_iter, decltype(iter_free)> iter(cm.cmark_iter_new(doc.get()), iter_free);
  for (cmark_event_type ev = cm.cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE;
       ev = cm.cmark_iter_next(iter.get()))
    visit(cm, ev, cm.cmark_iter_get_node(iter.get()));
  return true;
}

}  // namespace dovek_tui::markdown::parse
