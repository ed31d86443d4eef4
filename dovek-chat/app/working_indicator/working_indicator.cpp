/*
 * Draws a one-row status line with a clock and, when started on an executor, runs a ticker that
 * wakes the interface to redraw it. Each start first calls finish, which resets the state and
 * aborts the previous animation. Elapsed time is accumulated_ plus the stretch since started_at_,
 * which is empty while paused. render turns that time into a line, built anew on each call when
 * animated and otherwise taken from a cache. Even const calls may write that cache, and there is
 * no lock, so calls on one indicator must not overlap between threads.
 */
#include "dovek-chat/app/working_indicator/working_indicator.h"

#include <array>
#include <cstdlib>

#include "async/race.h"
#include "async/task.h"
#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "env/environment.h"
#include "text/text.h"

namespace dovek_chat::app::working_indicator {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {

constexpr std::array<const char*, 15> kFrames = {"⠁", "⠉", "⠋", "⠛", "⠟", "⠿", "⡿", "⣿",
                                                 "⣾", "⣶", "⣦", "⣤", "⣠", "⣀", "⢀"};
// Eight shades serve fifteen frames because make_line walks them up and back down; its index
// reaches 7, so both tables need all eight entries.
constexpr std::array<buf::Rgb, 8> kSpinDark = {{{46, 80, 104},
                                                {52, 89, 122},
                                                {59, 100, 138},
                                                {67, 113, 155},
                                                {76, 128, 173},
                                                {85, 145, 192},
                                                {101, 173, 219},
                                                {168, 212, 238}}};
constexpr std::array<buf::Rgb, 8> kSpinLight = {{{169, 205, 228},
                                                 {140, 187, 217},
                                                 {112, 169, 206},
                                                 {85, 151, 195},
                                                 {63, 134, 184},
                                                 {47, 127, 179},
                                                 {36, 105, 154},
                                                 {23, 63, 92}}};

struct WordColours {
  buf::Rgb base, peak, edge;
};
WordColours word_colours(bool light) {
  if (light) return {{47, 127, 179}, {23, 63, 92}, {36, 105, 154}};
  return {{101, 173, 219}, {230, 243, 251}, {168, 212, 238}};
}

buf::Style dim() { return buf::Style{.add = buf::modifier::kDim}; }

// Puts a space in place of each control character, which could otherwise break the row or act on
// the terminal. In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F, so both
// bytes are consumed for a single space; "a\nb" becomes "a b".
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';  // C1 controls
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

size_t spans_width(const std::vector<buf::Span>& spans) {
  size_t w = 0;
  for (const auto& s : spans) w += dovek_tui::text::display_width(s.text);
  return w;
}

}  // namespace

TickClock steady_tick_clock() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .sleep_until = [](std::chrono::steady_clock::time_point t) { return dovek_async::sleep_until(t); }};
}

// The sender and the clock are taken by value so that the coroutine owns them across its
// suspensions, after start has returned.
dovek_async::Async<void> wake_ticker(event::AppEventSender events, Duration period, TickClock clock) {
  auto next = clock.now();
  while (events.send(event::Wake{})) {
    // Counting from the previous due time keeps small delays from adding up. With a 90 ms period
    // and a tick due at 90, waking at 100 sets the next to 180; waking at 200 finds 180 already
    // past and sets 290.
    next += period;
    // The next tick is already due (the process was stopped, the machine slept): the one just
    // sent stands for every tick missed, and the next is a period from now, not a burst.
    if (auto now = clock.now(); next <= now) next = now + period;
    {
      auto op = clock.sleep_until(next);
      co_await std::move(op);
    }
  }
}

// Only the units after the leading one are padded: 3725 seconds give 1 hour, 125 left over give 2
// minutes and 5 seconds, hence "1h 02m 05s".
std::string fmt_elapsed_compact(uint64_t s) {
  char out[64];
  if (s < 60) {
    std::snprintf(out, sizeof out, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(out, sizeof out, "%llum %02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(out, sizeof out, "%lluh %02llum %02llus", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s % 3600 / 60), static_cast<unsigned long long>(s % 60));
  }
  return out;
}

bool reduced_motion(const dovek_env::Environment& env) {
  auto v = env.get("VELMORA_REDUCED_MOTION");
  return v && !v->empty();
}

void WorkingIndicator::start(std::string detail, AbortAnimation animation) {
  finish();
  running_ = true;
  label_ = "Working";
  detail_ = std::move(detail);
  started_at_ = std::chrono::steady_clock::now();
  animation_ = std::move(animation);
}

// finish also zeroes accumulated_, so credit has to be called after this, not before.
void WorkingIndicator::start(dovek_async::Executor ex, event::AppEventSender events) {
  finish();
  running_ = true;
  label_ = "Working";
  started_at_ = std::chrono::steady_clock::now();
  auto period = animate_ ? Duration(std::chrono::milliseconds(90)) : Duration(std::chrono::seconds(1));
  auto task = dovek_async::spawn(std::move(ex), wake_ticker(std::move(events), period, steady_tick_clock()));
  // The lambda keeps its own copy of the task handle, through which finish can stop the ticker
  // later.
  animation_ = [task] { task.abort(); };
}

// Banks the open stretch: with 3 s accumulated and 2 s since started_at_, accumulated_ becomes 5
// s. A second pause finds started_at_ empty and returns, so no time is counted twice.
void WorkingIndicator::pause() {
  if (!running_ || !started_at_) return;
  auto now = std::chrono::steady_clock::now();
  if (now > *started_at_) accumulated_ += now - *started_at_;
  started_at_.reset();
}

void WorkingIndicator::resume() {
  if (running_ && !started_at_) started_at_ = std::chrono::steady_clock::now();
}

void WorkingIndicator::finish() {
  running_ = false;
  detail_.reset();
  started_at_.reset();
  accumulated_ = Duration::zero();
  // The function is moved out and the member cleared before the call, so a finish reached from
  // within abort finds nothing left to call. An empty function tests false, which lets finish run
  // any number of times, the destructor included.
  if (auto abort = std::move(animation_)) {
    animation_ = nullptr;
    abort();
  }
}

void WorkingIndicator::set_details(std::optional<std::string> details) {
  if (details && dovek_text::is_blank(*details)) details.reset();
  detail_ = std::move(details);
}

Duration WorkingIndicator::elapsed_at(std::chrono::steady_clock::time_point now) const {
  auto total = accumulated_;
  // A `now` earlier than the start adds nothing instead of taking time away.
  if (started_at_ && now > *started_at_) total += now - *started_at_;
  return total;
}

std::optional<Duration> WorkingIndicator::elapsed() const {
  if (!running_) return std::nullopt;
  return elapsed_at(std::chrono::steady_clock::now());
}

buf::Line WorkingIndicator::line(uint16_t width, Duration elapsed) const {
  return animate_ ? make_line(width, elapsed) : row(width, elapsed);
}

// The reference points at a static empty line or into made_, so a later call that rebuilds the row
// changes what it shows; callers that keep the line must copy it.
const buf::Line& WorkingIndicator::row(uint16_t width, Duration elapsed) const {
  static const buf::Line none;
  if (!running_ || width == 0) return none;
  const bool light = dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light;
  const auto seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // Everything that shapes the still row is compared. At 5.2 s and 5.9 s the seconds are both 5,
  // so the second call reuses the line; a new width, theme, label or detail rebuilds it.
  if (!made_ || made_->width != width || made_->light != light || made_->seconds != seconds || made_->label != label_ ||
      made_->detail != detail_)
    made_ = Made{.width = width,
                 .light = light,
                 .seconds = seconds,
                 .label = label_,
                 .detail = detail_,
                 .line = make_line(width, elapsed)};
  return made_->line;
}

buf::Line WorkingIndicator::make_line(uint16_t width, Duration elapsed) const {
  buf::Line line;
  if (!running_ || width == 0) return line;
  const bool light = dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light;
  const auto accent = light ? buf::Rgb{47, 127, 179} : buf::Rgb{101, 173, 219};
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const auto secs = ms / 1000;
  auto& spans = line.spans;
  if (width >= 3) {
    if (animate_) {
      // A frame lasts 90 ms and a cycle 1350 ms. At 1000 ms f is 11 and the shade is 14 - 11 = 3;
      // the shade peaks at 7 on frame 7 and is back at 0 on frame 14.
      size_t f = (ms / 90) % 15;
      size_t c = f < 8 ? f : 14 - f;
      spans.push_back({kFrames[f], buf::Style{.fg = buf::Color{light ? kSpinLight[c] : kSpinDark[c]}}});
    } else {
      spans.push_back({"⣿", buf::Style{.fg = buf::Color{accent}}});
    }
    spans.push_back({" ", {}});
  }
  const std::string suffix = " (" + fmt_elapsed_compact(secs) + " · esc to interrupt)";
  const size_t suffix_w = dovek_tui::text::display_width(suffix);
  const size_t used = spans_width(spans);
  const size_t room = width > used ? width - used : 0;
  // Strictly less, so the word keeps at least one column. At width 30 the spinner takes 2 and
  // leaves 28; a suffix 24 wide then leaves 4 for the word. If the suffix does not fit, it is left
  // out whole and the word gets all the room.
  const bool suffix_fits = suffix_w < room;
  const size_t word_room = suffix_fits ? room - suffix_w : room;
  const std::string word = dovek_tui::style::truncate_to_width("Working", word_room);
  auto colours = word_colours(light);
  auto gs = dovek_tui::text::graphemes(word);
  const size_t n = gs.size();
  // The light crosses n + 4 positions in 2000 ms and peaks on grapheme i at p = i + 2, so it
  // starts and ends off the word. For the 7 graphemes of "Working" at 1000 ms, p is 1000 * 11 /
  // 2000 = 5: grapheme 3 has the peak colour, 2 and 4 the edge colour.
  const int64_t p = static_cast<int64_t>(((ms % 2000) * (n + 4)) / 2000);
  for (size_t i = 0; i < n; ++i) {
    auto colour = colours.base;
    if (animate_) {
      auto d = std::llabs(p - static_cast<int64_t>(i + 2));
      if (d == 0) colour = colours.peak;
      else if (d == 1) colour = colours.edge;
    }
    spans.push_back({std::string(gs[i]), buf::Style{.fg = buf::Color{colour}, .add = buf::modifier::kBold}});
  }
  if (suffix_fits) spans.push_back({suffix, dim()});
  std::optional<std::string> secondary;
  const char* separator = " · ";
  // A detail wins over the label. The label appears only when it differs from "Working", which is
  // already drawn as the word.
  if (detail_) {
    secondary = detail_;
  } else if (label_ != "Working") {
    secondary = label_;
    separator = " • ";
  }
  if (secondary) {
    const size_t w = spans_width(spans);
    const size_t left = width > w ? width - w : 0;
    // The separator takes 3 columns, so 4 is the least that leaves room for text, and left - 3
    // cannot wrap below zero.
    if (left >= 4) {
      auto cut = dovek_tui::style::truncate_to_width(without_controls(*secondary), left - 3);
      if (!cut.empty()) {
        spans.push_back({separator, dim()});
        for (auto g : dovek_tui::text::graphemes(cut)) spans.push_back({std::string(g), dim()});
      }
    }
  }
  return line;
}

void WorkingIndicator::render(const buf::Rect& area, buf::Buffer& buffer) const {
  if (!running_ || area.empty()) return;
  const auto elapsed = elapsed_at(std::chrono::steady_clock::now());
  // The animated line depends on milliseconds, so the cache, keyed by whole seconds, would hold it
  // still between them.
  if (animate_) {
    buffer.set_line(area.x, area.y, make_line(area.width, elapsed), area.width);
  } else {
    buffer.set_line(area.x, area.y, row(area.width, elapsed), area.width);
  }
}

}  // namespace dovek_chat::app::working_indicator
