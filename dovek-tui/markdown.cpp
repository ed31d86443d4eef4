/*
 * Turns markdown into styled lines, one source line at a time. `render_assistant_line` settles the
 * block form of a line (fence, heading, list item, quote or plain) and passes its text to
 * `render_inline`, which feeds parser events to `InlineRenderer`. Whether a fence is open and
 * which list indents are in use is carried between lines in `MarkdownState`, so complete lines
 * have to go through in order, once each. `render_partial_line` only reads that state.
 */
#include "dovek-tui/markdown.h"

#include <algorithm>

#include "dovek-tui/markdown_parse.h"
#include "dovek-tui/theme.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::markdown {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Indexed;
using custom_terminal::buffer::Modifiers;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rgb;

constexpr Style kDim{.add = modifier::kDim};

// The whitespace at the start of `s`, in bytes (Unicode white space).
size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = dovek_text::decode(s, i);
    if (!d.well_formed || !dovek_text::is_white_space(d.c)) break;
    i += d.len;
  }
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The marker of a list item at the start of `s`: "- ", "* ", "+ ", or digits with ". " or ") ".
size_t list_marker_len(std::string_view s) {
  if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && s[1] == ' ') return 2;
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  // For "12. x" the two digits, the dot and the space give 4. "12." with no space after it is not
  // a marker.
  if (n > 0 && n + 1 < s.size() && (s[n] == '.' || s[n] == ')') && s[n + 1] == ' ') return n + 2;
  return 0;
}

bool is_local_path(std::string_view d) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (d.size() >= 3 && alpha(d[0]) && d[1] == ':' && (d[2] == '\\' || d[2] == '/')) return true;
  return d.starts_with("/") || d.starts_with("./") || d.starts_with("../") || d.starts_with("~/") ||
         d.starts_with("\\\\");
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b" becomes "a b"; a "%" without two hex digits after it is kept as it stands. The result
// can be invalid UTF-8 or hold control characters, which the caller has to check.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return true;
    i += d.len;
  }
  return false;
}

void replace_backslashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

Line inline_line(std::string_view text, const std::optional<std::string>& cwd) {
  return Line(render_inline(text, cwd));
}

}  // namespace

Color accent() { return theme::theme() == theme::Theme::Light ? Color{Rgb{47, 127, 179}} : Color{Rgb{101, 173, 219}}; }

Color link_destination_color() {
  return theme::theme() == theme::Theme::Light ? Color{Rgb{108, 108, 108}} : Color{Rgb{128, 128, 128}};
}

Color code_fence_background() {
  return theme::theme() == theme::Theme::Light ? Color{Indexed{254}} : Color{Indexed{236}};
}

// With the working directory "/home/u", "/home/u/a%20b.md" is shown as "a b.md". Destinations that
// are not local paths come back unchanged.
std::string shown_destination(std::string_view destination, const std::optional<std::string>& cwd) {
  if (!is_local_path(destination)) return std::string(destination);
  std::string decoded = percent_decode(destination);
  // A sequence such as "%1B" decodes to a control character, so a path holding one is shown in its
  // encoded form.
  if (!dovek_text::is_valid_utf8(decoded) || has_control(decoded)) return std::string(destination);
  replace_backslashes(decoded);
  if (cwd && !cwd->empty()) {
    std::string prefix = *cwd;
    replace_backslashes(prefix);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // The closing slash limits the match to whole directory names: "/src/app" must not shorten
    // "/src/app2/x".
    prefix.push_back('/');
    if (decoded.starts_with(prefix)) decoded.erase(0, prefix.size());
  }
  return decoded;
}

void InlineRenderer::handle_event(const Event& event) {
  using Kind = Event::Kind;
  using Tag = Event::Tag;
  // Moves a modifier between the two masks, so that it is never in both. After an End it stays in
  // `sub`, so later text switches it off explicitly.
  auto toggle = [&](Modifiers m, bool on) {
    if (on) {
      style.add |= m;
      style.sub &= static_cast<Modifiers>(~m);
    } else {
      style.add &= static_cast<Modifiers>(~m);
      style.sub |= m;
    }
  };
  switch (event.kind) {
    case Kind::Text:
      spans.push_back(Span{.text = event.text, .style = style});
      return;
    // Inline code keeps the surrounding modifiers and replaces only the colour, so inside a link
    // it is cyan and underlined.
    case Kind::Code: {
      Style code = style;
      code.fg = Color{Named::Cyan};
      spans.push_back(Span{.text = event.text, .style = code});
      return;
    }
    // The spans form a single line, so a break in the source turns into a space.
    case Kind::Break:
      spans.push_back(Span{.text = " ", .style = {}});
      return;
    case Kind::Start:
    case Kind::End: {
      const bool on = event.kind == Kind::Start;
      switch (event.tag) {
        case Tag::Emphasis:
          return toggle(modifier::kItalic, on);
        case Tag::Strong:
          return toggle(modifier::kBold, on);
        case Tag::Strikethrough:
          return toggle(modifier::kCrossedOut, on);
        // The destination arrives with Start and is held until End, so it follows the link's text:
        // "[a](b)" gives "a" and then " (b)". CommonMark links do not nest, so one saved colour
        // and one destination are enough.
        case Tag::Link:
          if (on) {
            toggle(modifier::kUnderlined, true);
            saved_fg = style.fg;
            style.fg = accent();
            link_destination = shown_destination(event.text, cwd);
          } else {
            toggle(modifier::kUnderlined, false);
            style.fg = saved_fg;
            saved_fg.reset();
            auto dest = std::move(link_destination);
            link_destination.reset();
            if (dest && !dest->empty())
              spans.push_back(Span{.text = " (" + *dest + ")",
                                   .style = Style{.fg = link_destination_color(), .add = modifier::kDim}});
          }
          return;
        case Tag::None:
          return;
      }
    }
  }
}

namespace {

// Text that no inline or block construct can touch: it starts with a letter, ends in no space,
// and holds none of the parser's special characters. The parser would give it back as one plain
// text node, as most lines of a streamed answer are.
bool plain_text(std::string_view text) {
  // Characters such as "-", "+", "#" and "=" are allowed further on because they open a block only
  // at the start of a line, and here a letter comes first and a newline is not accepted. A
  // character that the parser treats specially inside text must stay out of the list below, or its
  // markup would be shown literally.
  if (text.empty() || !dovek_text::is_ascii_alpha(text.front()) || text.back() == ' ') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return dovek_text::is_ascii_alnum(c) ||
           std::string_view(" ,.;:?'\"()/%+=-@#$^{}").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::vector<Span> render_inline(std::string_view text, const std::optional<std::string>& cwd) {
  Style style;
  return render_inline_from(text, cwd, style);
}

// `style` goes both ways: the text starts in it, and the style in force at the end is written
// back, so a caller can continue with the next piece of text. The plain-text shortcut leaves it
// unchanged.
std::vector<Span> render_inline_from(std::string_view text, const std::optional<std::string>& cwd, Style& style) {
  if (plain_text(text)) return {Span{.text = std::string(text), .style = style}};
  InlineRenderer r{.style = style, .cwd = cwd};
  bool parsed =
      parse::walk(text, /*tables=*/false, [&](const dovek_dynlib::Cmark& cm, cmark_event_type ev, cmark_node* n) {
        if (auto e = parse::inline_event(cm, ev, n)) r.handle_event(*e);
      });
  // Without the parser the text still shows, unstyled.
  if (!parsed && !text.empty()) r.spans.push_back(Span{.text = std::string(text), .style = {}});
  style = r.style;
  return std::move(r.spans);
}

bool is_html_block(std::string_view text) {
  bool html = false;
  parse::walk(text, /*tables=*/false, [&](const dovek_dynlib::Cmark& cm, cmark_event_type ev, cmark_node* n) {
    html = html || (ev == CMARK_EVENT_ENTER && cm.cmark_node_get_type(n) == CMARK_NODE_HTML_BLOCK);
  });
  return html;
}

Line render_assistant_line(std::string_view line, MarkdownState& state) {
  const size_t lead = leading_space(line);
  const std::string_view body = line.substr(lead);

  // Fences are tested before anything else, since a closing one has to be recognised while inside
  // the block. The next branch then returns code lines before "#" or "- " in them can be taken for
  // markup.
  if (body.starts_with("```")) {
    state.in_code_fence = !state.in_code_fence;
    return Line({Span{.text = std::string(line), .style = kDim}});
  }
  if (state.in_code_fence)
    return Line({Span{.text = std::string(line), .style = {}}}, Style{.bg = code_fence_background()});

  // Counting goes up to seven so that "####### x" can be told from a six-hash heading; it is then
  // treated as ordinary text.
  size_t hashes = 0;
  while (hashes < body.size() && hashes < 7 && body[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 6 && hashes < body.size() && (body[hashes] == ' ' || body[hashes] == '\t')) {
    auto spans = render_inline(body.substr(hashes + 1), state.cwd);
    for (auto& s : spans) {
      // Dim marks a link's destination, which keeps its grey. Other spans, inline code included,
      // take the heading colour.
      if (!(s.style.add & modifier::kDim)) s.style.fg = accent();
      s.style.add |= modifier::kBold;
      // Text after a "**b**" has bold in `sub`, which would contradict the bold just added.
      s.style.sub &= static_cast<Modifiers>(~modifier::kBold);
    }
    return Line(std::move(spans));
  }

  if (size_t marker = list_marker_len(body); marker > 0) {
    auto& stack = state.list_indents;
    while (!stack.empty() && stack.back() > lead) stack.pop_back();
    if (stack.empty() || stack.back() != lead) stack.push_back(lead);
    const size_t level = stack.size();
    std::vector<Span> spans{
        Span{.text = std::string(4 * (level - 1), ' ') + std::string(body.substr(0, marker)), .style = kDim}};
    for (auto& s : render_inline(body.substr(marker), state.cwd)) spans.push_back(std::move(s));
    return Line(std::move(spans));
  }

  if (body.starts_with("> ")) {
    state.list_indents.clear();
    std::vector<Span> spans{Span{.text = "\u258D ", .style = kDim}};
    for (auto& s : render_inline(body.substr(2), state.cwd)) spans.push_back(std::move(s));
    return Line(std::move(spans));
  }

  // Blank and indented lines keep the list open, so a nested item after them keeps its level.
  // Unindented text ends it.
  if (!body.empty() && lead == 0) state.list_indents.clear();
  return inline_line(line, state.cwd);
}

// Block markers are not interpreted here, so an unfinished "```" does not open a fence.
Line render_partial_line(std::string_view text, const MarkdownState& state) {
  if (state.in_code_fence)
    return Line({Span{.text = std::string(text), .style = {}}}, Style{.bg = code_fence_background()});
  return inline_line(text, state.cwd);
}

Line indented_line(std::string_view line, MarkdownState& state) {
  Line out = render_assistant_line(line, state);
  // A line without spans stays empty. A blank line inside a fence has one empty span and so does
  // get the indent.
  if (!out.spans.empty()) out.spans.insert(out.spans.begin(), Span{.text = "  ", .style = {}});
  return out;
}

std::vector<Line> render_markdown_lines(std::string_view text) {
  MarkdownState state;
  std::vector<Line> out;
  size_t pos = 0;
  // A final newline adds no extra line: "a\n" gives one line and "a\n\n" gives two.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(indented_line(line, state));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace dovek_tui::markdown
