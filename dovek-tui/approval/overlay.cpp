/*
 * Lays out an approval request as a boxed prompt with options and turns key presses into an
 * answer. The constructor calls build, which picks the title, text and options by the request's
 * kind, then fixes the hint and the height; render and handle_key work on that stored result. Text
 * from the request passes through visible_controls before it is laid out. The prompt shows a
 * window of at most kMaxVisibleRows lines starting at scroll_, with the options below it. A new
 * width needs a new object, which rebuilt() makes.
 */
#include "dovek-tui/approval/overlay.h"

#include <algorithm>

#include "dovek-tui/approval/overlay_text.h"
#include "dovek-tui/style.h"
#include "dovek-tui/text/wrap.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::approval::overlay {

namespace {

namespace v1 = dovek_protocol::v1;
using custom_terminal::buffer::Modifiers;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;
namespace input = custom_terminal::input;

// Clamps at the uint16_t maximum rather than wrapping: 65535 and 4 give 65535, not 3.
uint16_t sat_add(uint32_t a, uint32_t b) { return static_cast<uint16_t>(std::min<uint32_t>(a + b, 65535)); }

std::string fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Inserted text is never scanned again, so a `{}` inside a command or reason stays as it is
    // and takes no later argument. Once the arguments run out, a `{}` in the format is copied too.
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// A field from outside, one line: line feeds shown as well.
std::string shown(std::string_view text) { return visible_controls(text, /*keep_line_feeds=*/false); }
// A field from outside that may span lines.
std::string shown_lines(std::string_view text) { return visible_controls(text, /*keep_line_feeds=*/true); }

Line styled(std::string text, Modifiers mods) {
  Line l;
  if (!text.empty()) l.spans.push_back(Span{.text = std::move(text), .style = Style{.add = mods}});
  return l;
}

void wrapped(std::vector<Line>& out, std::string_view text, uint16_t width, Modifiers mods) {
  const text::WrapSettings settings;  // the wrapper's own: optimal fit at Unicode breaks
  auto ranges = text::wrap_ranges(text, std::max<uint16_t>(width, 1), settings);
  // Text without a range still takes one blank row, so a call adds at least one line.
  if (ranges.empty()) out.emplace_back();
  for (auto r : ranges) out.push_back(styled(std::string(text.substr(r.start, r.end - r.start)), mods));
}

// `options` and `choices` run in parallel: the label at index i answers with the choice at index
// i. Both stay empty for a request of no kind.
struct Built {
  std::vector<Line> lines;
  std::vector<std::string> options;
  std::vector<PromptChoice> choices;
};

Built build(const v1::ApprovalRequest& request, uint16_t text_width) {
  Built b;
  // Accept comes first in each two-option prompt, so `1` selects it and `2` selects the refusal.
  auto two = [&](std::string accept, std::string decline) {
    b.options = {std::move(accept), std::move(decline)};
    b.choices = {PromptChoice::Accept, PromptChoice::Decline};
  };
  auto title_block = [&](std::string_view title, const std::string& body) {
    b.lines = title_and_body_lines(title, body, text_width);
  };
  if (const auto* r = request.service_connection()) {
    // Without a sign-in link the prompt asks whether to connect; with one it only waits, and the
    // sole option is to decline, so Enter and Esc give the same answer.
    if (!r->sign_in_url) {
      title_block("Connect this service?",
                  fill("Service: {} ({})\nOpen Velmora account management in your browser.\nSign in with the same "
                       "Velmora account, then authorize this service.\nProvider credentials stay in the browser and "
                       "are not shared with the model.\nThis connects your personal account; it does not install a "
                       "plugin.\nModel reason: {}",
                       {shown(r->name), shown(r->service_id), shown_lines(r->reason)}));
      two("Connect account", "Cancel");
    } else {
      title_block("Waiting for authorization",
                  fill("Service: {} ({})\nOpen this link on a device with a browser:\n{}\nSign in with the same "
                       "Velmora account and connect {}.\nWaiting for authorization (up to 10 minutes).\nThis prompt "
                       "closes automatically when connected. Esc cancels waiting.",
                       {shown(r->name), shown(r->service_id), shown(*r->sign_in_url), shown(r->name)}));
      b.options = {"Cancel waiting"};
      b.choices = {PromptChoice::Decline};
    }
  } else if (const auto* r = request.plugin_install()) {
    using namespace modifier;
    // At least fourteen lines come besides the capabilities, so this prompt exceeds
    // kMaxVisibleRows even with none listed and can be scrolled.
    wrapped(b.lines, fill("Install {}?", {shown(r->name)}), text_width, kBold);
    wrapped(b.lines, fill("{} \u00b7 v{}", {shown(r->plugin_id), shown(r->version)}), text_width, kDim);
    b.lines.emplace_back();
    wrapped(b.lines, "Installs this plugin for the whole organization.", text_width, kNone);
    wrapped(b.lines, fill("Organization: {}", {shown(r->organization_id)}), text_width, kDim);
    wrapped(b.lines, "Account connections require separate sign-in.", text_width, kNone);
    b.lines.emplace_back();
    wrapped(b.lines, "Included capabilities", text_width, kBold);
    for (const auto& c : r->capabilities) wrapped(b.lines, fill("\u2022 {}", {shown(c)}), text_width, kNone);
    b.lines.emplace_back();
    wrapped(b.lines, "Model reason:", text_width, kBold);
    wrapped(b.lines, shown(r->reason), text_width, kNone);
    b.lines.emplace_back();
    wrapped(b.lines, "Exact revision", text_width, kBold);
    wrapped(b.lines, shown(r->revision), text_width, kDim);
    two("Install plugin", "Cancel");
  } else if (const auto* r = request.source_snapshot()) {
    title_block("Share this repository snapshot with the cloud agent?", shown_lines(r->summary));
    two("Share this snapshot", "Cancel");
  } else if (const auto* r = request.browser_origin()) {
    b.lines.push_back(styled("Allow browser access to this origin?", modifier::kBold));
    b.lines.emplace_back();
    if (r->reason) {
      b.lines.push_back(styled(fill("Reason: {}", {shown(*r->reason)}), modifier::kDim | modifier::kItalic));
      b.lines.emplace_back();
    }
    b.lines.push_back(styled(fill("origin: {}", {shown(r->origin)}), modifier::kNone));
    b.lines.push_back(styled(fill("server: {}", {shown(r->server)}), modifier::kDim));
    b.lines.emplace_back();
    two("Yes, allow this origin for this session", "No, do not access this origin");
  } else if (const auto* r = request.computer_capture()) {
    b.lines.push_back(styled("Share your desktop view with the model?", modifier::kBold));
    b.lines.emplace_back();
    b.lines.push_back(styled(fill("target: {}", {shown(r->target)}), modifier::kNone));
    b.lines.push_back(styled("Captured frames are sent to the active model.", modifier::kDim));
    b.lines.push_back(styled("They are also stored in local session history for later replay.", modifier::kDim));
    b.lines.push_back(styled("Pointer use still requires a separate Dovek CLI approval.", modifier::kDim));
    b.lines.emplace_back();
    two("Yes, share this desktop for this session", "No, do not share this desktop");
  } else if (const auto* r = request.computer_control()) {
    b.lines.push_back(styled("Allow local JavaScript and computer control?", modifier::kBold));
    b.lines.emplace_back();
    b.lines.push_back(styled(fill("target: {}", {shown(r->target)}), modifier::kNone));
    b.lines.push_back(
        styled("Code runs as your user. Tool results can include screenshots sent to the model.", modifier::kDim));
    b.lines.emplace_back();
    two("Yes, allow JavaScript for this session", "Deny");
  } else if (const auto* r = request.external_command()) {
    // The command may keep its line feeds, but the folder may not: one inside it shows as U+240A,
    // so the folder cannot start a line that looks like part of the prompt.
    title_block("Allow the native agent to run this command?",
                fill("{}\nFolder: {}", {shown_lines(r->command), shown(r->cwd)}));
    two("Run once", "Cancel turn");
  } else if (const auto* r = request.external_tool()) {
    title_block("Allow the native agent to use this tool?",
                fill("Tool: {}\nFolder: {}\nInput:\n{}", {shown(r->tool), shown(r->cwd), shown_lines(r->input_json)}));
    two("Allow once", "Deny");
  }
  // A request of no kind has nothing to show and no option: Enter and Esc decline it.
  return b;
}

}  // namespace

// Works on decoded code points, not bytes, because a C1 control is two bytes in UTF-8: C2 9B is
// U+009B and comes out as U+FFFD. Carriage returns are replaced even when line feeds are kept, so
// a CR LF shows U+240D at the line's end instead of being dropped later by the line splitter.
std::string visible_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    i += d.len;
    char32_t c = d.c;
    if (c == U'\n' && keep_line_feeds) {
      out += '\n';
      continue;
    }
    // Adding 0x2400 lands on the matching picture: ESC, 0x1B, becomes U+241B. DEL lies outside
    // that run and needs its own case.
    if (c < 0x20) c = 0x2400 + c;
    else if (c == 0x7F) c = 0x2421;
    else if (c >= 0x80 && c <= 0x9F) c = 0xFFFD;
    dovek_text::append_utf8(out, c);
  }
  return out;
}

ApprovalOverlay::ApprovalOverlay(dovek_protocol::v1::ApprovalRequest request, uint16_t width)
    : request_(std::move(request)), width_(width) {
  // Below 4 columns the subtraction would go negative, so the full width is used; a 60-column box
  // wraps at 56.
  const uint16_t text_width = width >= 4 ? static_cast<uint16_t>(width - 4) : width;
  Built b = build(request_, text_width);
  lines_ = std::move(b.lines);
  choices_ = std::move(b.choices);
  for (auto& o : b.options) options_.items.push_back(selection_view::label_item(std::move(o)));
  options_.numbered = true;
  // Ten lines still fit; the paging hint starts at eleven.
  const bool long_prompt = lines_.size() > kMaxVisibleRows;
  if (request_.plugin_install())
    options_.hint = width < 64 ? "enter select \u00b7 esc cancel \u00b7 pgup/dn details"
                               : "\u2191\u2193 choose \u00b7 enter confirm \u00b7 esc cancel \u00b7 pgup/pgdn details";
  else
    options_.hint = long_prompt ? "enter confirm \u00b7 esc deny \u00b7 \u2191\u2193 choose \u00b7 pgup/pgdn preview"
                                : "Press enter to confirm or esc to cancel";
  visible_rows_ = static_cast<uint16_t>(std::min(lines_.size(), kMaxVisibleRows));
  const auto rows = selection_view::row_layout(options_.items, 0).size();
  // The 4 covers the two border rows and the two rows the options view takes beyond its items: 3
  // prompt lines and 2 options make 9.
  height_ = sat_add(sat_add(visible_rows_, static_cast<uint32_t>(std::min<size_t>(rows, 65535))), 4);
}

ApprovalOverlay ApprovalOverlay::rebuilt(uint16_t width) const {
  ApprovalOverlay o(request_, width);
  // The same request gives the same options, and the clamp also covers an empty list, where size()
  // - 1 would wrap around. The scroll starts over because rewrapping changes which text a line
  // index means.
  o.options_.selected = std::min(options_.selected, o.options_.items.empty() ? 0 : o.options_.items.size() - 1);
  return o;
}

void ApprovalOverlay::render(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  style::MenuDialogBlock block{
      .style = Style{.fg = pal.text}, .border_style = Style{.fg = pal.muted}, .title_style = {}, .title = {}};
  // Only a plugin prompt shows its position in the border: 26 lines scrolled down by 2 read
  // `Details 3–12 of 26`.
  if (request_.plugin_install() && lines_.size() > visible_rows_)
    block.title = styled(
        fill(" Details {}\u2013{} of {} ",
             {std::to_string(scroll_ + 1), std::to_string(scroll_ + visible_rows_), std::to_string(lines_.size())}),
        modifier::kDim);
  const Rect inner = block.render(buffer, area);
  if (inner.empty()) return;
  const Rect text{.x = inner.width > 2 ? static_cast<uint16_t>(inner.x + 1) : inner.x,
                  .y = inner.y,
                  .width = inner.width > 2 ? static_cast<uint16_t>(inner.width - 2) : inner.width,
                  .height = inner.height};
  const uint16_t options_height = sat_add(static_cast<uint32_t>(options_.items.size()), 2);
  // The options win when space is short: if they would fill the inner area, the prompt is left
  // out. Past this point options_height is below inner.height, so the subtraction for prompt_rows
  // cannot wrap.
  if (options_height >= inner.height) {
    options_.render(text, buffer);
    return;
  }
  const auto prompt_rows = static_cast<uint16_t>(inner.height - options_height);
  const size_t end = std::min(scroll_ + visible_rows_, lines_.size());
  // Two limits hold: the scroll window, and the rows left above the options when the area is
  // shorter than height().
  for (size_t i = scroll_, row = 0; i < end && row < prompt_rows; ++i, ++row)
    buffer.set_line(text.x, static_cast<uint16_t>(text.y + row), lines_[i], text.width);
  options_.render(
      Rect{
          .x = text.x, .y = static_cast<uint16_t>(text.y + prompt_rows), .width = text.width, .height = options_height},
      buffer);
}

std::optional<Answer> ApprovalOverlay::handle_key(const input::Key& key) {
  // Ctrl combinations end here, so Ctrl-Enter cannot approve; only Ctrl-C answers, and it also
  // cancels the turn.
  if (key.modifiers & input::mods::kCtrl) {
    if (key.code == input::KeyCode::Char && (key.ch == U'c' || key.ch == U'C'))
      return Answer{.choice = PromptChoice::Decline, .cancel_turn = true};
    return std::nullopt;
  }
  const size_t count = options_.items.size();
  const size_t max_scroll = lines_.size() > visible_rows_ ? lines_.size() - visible_rows_ : 0;
  switch (key.code) {
    case input::KeyCode::Up:
      if (options_.selected > 0) --options_.selected;
      break;
    case input::KeyCode::Down:
      if (options_.selected + 1 < count) ++options_.selected;
      break;
    case input::KeyCode::PageUp:
      if (scroll_ > 0) --scroll_;
      break;
    case input::KeyCode::PageDown:
      if (scroll_ < max_scroll) ++scroll_;
      break;
    case input::KeyCode::Enter:
      // A request of no kind has no choices, so index 0 fails this test and Enter declines.
      if (options_.selected < choices_.size()) return Answer{.choice = choices_[options_.selected]};
      return Answer{.choice = PromptChoice::Decline};
    case input::KeyCode::Esc:
      return Answer{.choice = PromptChoice::Decline};
    case input::KeyCode::Char:
      // A digit only moves the selection; Enter is still needed. With two options `2` selects
      // index 1, while `3` and `0` change nothing.
      if (key.ch >= U'1' && key.ch <= U'9' && static_cast<size_t>(key.ch - U'1') < count)
        options_.selected = key.ch - U'1';
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace dovek_tui::approval::overlay
