/*
 * Draws the slash popup into a terminal buffer. A frame first picks the window of entries that
 * fits around the selection, then measures the columns over the whole entry list, then writes
 * marker, label, tag and description from left to right. Labels come from entry_label and cuts
 * from truncate_to_width, which counts terminal columns while it steps by decoded characters.
 * Drawing is const, so the scroll correction holds for that frame alone and the stored scroll
 * stays as it was.
 */
#include "dovek-tui/slash/popup.h"

#include <algorithm>

#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::slash::popup {

using namespace custom_terminal::buffer;
using prompt::SlashPopupEntry;

namespace {

// A description cut after its first sentence.
std::string first_sentence(std::string_view d) {
  d = dovek_text::trim_white_space(d);
  // The stop needs white space after it: "v1.2 is out. More" is cut after "out." and not inside
  // "v1.2". A stop that ends the text has nothing after it, so the loop leaves it out and the
  // whole text is returned.
  for (size_t i = 0; i + 1 < d.size(); ++i)
    if ((d[i] == '.' || d[i] == '!' || d[i] == '?') && dovek_text::is_white_space(dovek_text::decode(d, i + 1).c))
      return std::string(d.substr(0, i + 1));
  return std::string(d);
}

}  // namespace

std::string entry_label(const SlashPopupEntry& entry) {
  switch (entry.kind) {
    case SlashPopupEntry::Kind::Builtin:
      return std::string(entry.builtin->name);
    case SlashPopupEntry::Kind::Command:
      return "/" + entry.name;
    case SlashPopupEntry::Kind::Skill:
      break;
  }
  // A skill's name as it is written, its separators read as spaces.
  std::string out = entry.name;
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  return out;
}

namespace {

// A character's columns for the cut: control characters take none.
size_t popup_cut_width(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ? 0 : static_cast<size_t>(text::char_width(c));
}

}  // namespace

std::string truncate_to_width(std::string_view text, size_t width) {
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    const auto d = dovek_text::decode(text, i);
    total += popup_cut_width(d.c);
    i += d.len;
  }
  // Measured whole first, since the ellipsis takes a column only when something is cut: "abcdef"
  // stays as it is at 6 columns and becomes "abc…" at 4.
  if (total <= width) return std::string(text);
  // Zero leaves no column for the ellipsis either, and width - 1 below would wrap round.
  if (width == 0) return {};
  size_t used = 0, end = 0;
  while (end < text.size()) {
    const auto d = dovek_text::decode(text, end);
    const size_t w = popup_cut_width(d.c);
    if (used + w > width - 1) break;
    used += w;
    end += d.len;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

void SlashPopup::render(Rect area, Buffer& buf, std::span<const SlashPopupEntry> entries) const {
  if (area.width == 0 || area.height == 0) return;
  const bool light = theme::theme() == theme::Theme::Light;
  const Color accent = light ? Rgb{47, 127, 179} : Rgb{101, 173, 219};
  const Color plain = light ? Rgb{32, 35, 40} : Rgb{212, 212, 212};
  const Color muted = light ? Rgb{108, 108, 108} : Rgb{128, 128, 128};
  // Two rows are kept back, the footer and the empty row above it.
  size_t available = area.height >= 2 ? area.height - 2 : 0;
  size_t shown = std::min(available, entries.size());
  size_t first = scroll;
  if (shown > 0) {
    // The window moves just far enough to hold the selection: with 10 rows shown, scroll 0 and
    // entry 30 selected, it starts at 21 and ends at 30. The last step stops it from running past
    // the end of the list.
    if (selected < first) first = selected;
    else if (selected >= first + shown) first = selected + 1 - shown;
    first = std::min(first, entries.size() - shown);
  }
  // 7 and 9 are the widths of "[Skill]" and "[Command]". Tag and label widths are taken over all
  // entries, not just those in the window, so the columns stay put while the list scrolls.
  size_t tag_w = 0;
  for (const auto& e : entries)
    if (e.kind == SlashPopupEntry::Kind::Skill) tag_w = std::max<size_t>(tag_w, 7);
    else if (e.kind == SlashPopupEntry::Kind::Command) tag_w = std::max<size_t>(tag_w, 9);
  size_t label_w = 0;
  for (const auto& e : entries) label_w = std::max(label_w, text::display_width(entry_label(e)));
  // The label gives way first in a narrow area: 50 columns with a 9-wide tag leave it at most 27,
  // and below 2 + tag_w + 12 it gets none.
  size_t room = area.width >= 2 + tag_w + 12 ? area.width - (2 + tag_w + 12) : 0;
  label_w = std::min({label_w, room, size_t{28}});
  const uint16_t right = static_cast<uint16_t>(area.x + area.width);
  auto put = [&](size_t x, uint16_t y, std::string_view s, const Style& st) -> size_t {
    if (x >= right) return x;
    buf.set_stringn(static_cast<uint16_t>(x), y, s, right - x, st);
    return x + text::display_width(s);
  };
  if (area.height > 2)
    for (size_t row = 0; row < shown; ++row) {
      const auto& e = entries[first + row];
      bool sel = first + row == selected;
      Style main{.fg = sel ? accent : plain};
      Style dim{.fg = sel ? accent : muted};
      auto y = static_cast<uint16_t>(area.y + row);
      put(area.x, y, sel ? "→ " : "  ", main);
      size_t x = size_t{area.x} + 2;
      if (label_w > 0) put(x, y, truncate_to_width(entry_label(e), label_w), main);
      x += label_w + 2;
      if (e.kind != SlashPopupEntry::Kind::Builtin)
        put(x, y, e.kind == SlashPopupEntry::Kind::Skill ? "[Skill]" : "[Command]",
            dim.patch(Style{.add = modifier::kDim}));
      // A Builtin row has no tag but still steps over the tag column, so that the descriptions
      // line up.
      if (tag_w > 0) x += tag_w + 2;
      std::string desc = e.kind == SlashPopupEntry::Kind::Builtin ? std::string(e.builtin->description)
                                                                  : first_sentence(e.description);
      if (x < right) put(x, y, truncate_to_width(desc, right - x), dim);
    }
  if (area.height >= 2 && area.width > 2)
    put(size_t{area.x} + 2, static_cast<uint16_t>(area.y + area.height - 1),
        truncate_to_width("Enter select · Tab complete · Esc close", area.width - 2), Style{.fg = muted});
}

}  // namespace dovek_tui::slash::popup
