/*
 * Turns spoken text into a tagged message and back, and keeps and draws the recent audio levels of
 * a call. request_message() and said_text() must mirror each other: the first escapes markup in
 * the speech, so the second can find the tags by plain search. VoiceStrip::apply() folds call
 * updates into two short rings, whose contents level_meter() can turn into block glyphs.
 */
#include "dovek-tui/voice.h"

#include <cmath>

#include "text/utf8.h"

namespace dovek_tui::voice {

namespace {

constexpr std::string_view kOpen = "<voice_request>";
constexpr std::string_view kClose = "</voice_request>";
constexpr std::string_view kNote =
    "This is a spoken turn in this coding conversation. Answer the current request using the thread and workspace. "
    "When a greeting accompanies a question, go straight to the question. Use natural, concise prose suitable for "
    "reading aloud.";

// `from` must not be empty: an empty match would be found again after each insertion and the loop
// would never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Steps past the inserted text; otherwise the "&" inside a fresh "&amp;" would match again
    // without end.
    at += to.size();
  }
  return s;
}

}  // namespace

std::string request_message(std::string_view spoken) {
  std::string said(dovek_text::trim_white_space(spoken));
  // The ampersand goes first. Done last, it would turn the "&lt;" made from "<" into "&amp;lt;".
  said = replace_all(std::move(said), "&", "&amp;");
  said = replace_all(std::move(said), "<", "&lt;");
  said = replace_all(std::move(said), ">", "&gt;");
  std::string out;
  out += kOpen;
  out += "\n<note>";
  out += kNote;
  out += "</note>\n<said>";
  out += said;
  out += "</said>\n";
  out += kClose;
  return out;
}

std::optional<std::string> said_text(std::string_view message) {
  std::string_view m = dovek_text::trim_white_space(message);
  // The two tags take 15 + 16 = 31 bytes, so passing this check keeps the length subtraction below
  // from wrapping; exactly 31 leaves an empty inner part.
  if (m.size() <= 30 || !m.starts_with(kOpen) || !m.ends_with(kClose)) return std::nullopt;
  std::string_view inner = m.substr(kOpen.size(), m.size() - kOpen.size() - kClose.size());
  size_t open = inner.find("<said>");
  if (open == std::string_view::npos) return std::nullopt;
  size_t start = open + 6;
  // Speech cannot end the element early, because request_message() escaped its angle brackets.
  size_t close = inner.find("</said>", start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string said(inner.substr(start, close - start));
  said = replace_all(std::move(said), "&lt;", "<");
  said = replace_all(std::move(said), "&gt;", ">");
  // The ampersand comes last, so "&amp;lt;" becomes the spoken "&lt;" and not "<".
  said = replace_all(std::move(said), "&amp;", "&");
  return said;
}

std::string level_meter(const std::deque<uint16_t>& levels) {
  auto glyph = [](unsigned index) {
    std::string g;
    dovek_text::append_utf8(g, static_cast<char32_t>(0x2581 + index));
    return g;
  };
  std::string out;
  for (size_t i = levels.size(); i < 6; ++i) out += glyph(0);
  for (uint16_t level : levels) {
    // The square root lifts quiet levels: 16384 is a quarter of full scale, giving 0.5 * 7 = 3.5,
    // rounded to glyph 4 of 0 to 7.
    double v = std::round(std::sqrt(level / 65535.0) * 7.0);
    out += glyph(v > 7 ? 7u : static_cast<unsigned>(v));
  }
  return out;
}

void VoiceStrip::apply(const VoiceUpdate& update) {
  auto push = [](std::deque<uint16_t>& ring, uint16_t level) {
    if (ring.size() >= kLevels) ring.pop_front();
    ring.push_back(level);
  };
  if (const auto* levels = std::get_if<VoiceUpdate::Levels>(&update.value)) {
    speaking = levels->speaking;
    // A muted input still pushes a zero, so both rings advance together.
    push(input_levels, muted ? 0 : levels->input);
    push(output_levels, levels->output);
  } else if (const auto* busy = std::get_if<VoiceUpdate::Busy>(&update.value)) {
    // The phase update: its value plus one, so idle is listening and busy is working.
    phase = static_cast<uint8_t>(busy->busy ? 2 : 1);
  } else if (std::holds_alternative<VoiceUpdate::Ready>(update.value)) {
    phase = 1;
  }
  // Transcripts, task requests and the end leave the strip alone.
}

}  // namespace dovek_tui::voice
