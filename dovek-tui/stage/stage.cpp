/*
 * Keeps a list of sessions gathered from several sources, lets keys move through it, and draws it
 * with filter tabs, groups and a details panel. catalog_result merges an answer into rows_ and
 * sources_; key changes the selection, filter or grouping and returns an action for the caller to
 * carry out; render draws the state and adjusts the scroll offset. The selection is held as
 * session id and source, not as an index, so it survives sorting and merging. The "more history"
 * footer acts as one more entry after the visible rows, with a flag of its own that goes before
 * the selected session.
 */
#include "dovek-tui/stage/stage.h"

#include <algorithm>
#include <chrono>

#include "config/agents_stage_manager.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/helpers.h"
#include "dovek-tui/stage/text.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::stage {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rect;
using custom_terminal::buffer::Rgb;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;

// Indexed by filter_, whose values 1 to 4 are those of status_index; 0 lets all rows through. The
// order must stay in step with status_index and kStatusNames.
constexpr const char* kFilterNames[] = {"All", "Needs input", "Working", "Ready", "Inactive"};
using Grouping = dovek_config::agents_stage_manager::AgentsStageManagerGroup;
// Indexed by group_, so the order must match the values of Grouping.
constexpr const char* kGroupNames[] = {"Project", "Status", "Model"};
constexpr const char* kStatusNames[] = {"All", "Needs input", "Working", "Ready", "Inactive"};

bool is_light() { return theme::theme() == theme::Theme::Light; }
Color accent_blue() { return is_light() ? Rgb{47, 127, 179} : Rgb{101, 173, 219}; }
Color muted_grey() { return is_light() ? Rgb{108, 108, 108} : Rgb{128, 128, 128}; }
Color primary_text() { return is_light() ? Rgb{31, 35, 40} : Rgb{212, 212, 212}; }
Color rule_grey() { return is_light() ? Rgb{176, 176, 176} : Rgb{80, 80, 80}; }
Style selected_style() {
  return Style{.fg = Color{is_light() ? Named::White : Named::Black}, .bg = accent_blue(), .add = modifier::kBold};
}

// Compares which alternative the two hold, not its contents: two versions of one kind of source
// are the same kind but not equal.
bool same_kind(const Reach& a, const Reach& b) { return a.index() == b.index(); }

// The id alone is not enough, as rows are kept apart by source as well.
bool same_row(const Row& row, const std::string& id, const Reach& source) {
  return row.session_id == id && row.source == source;
}

Row row_of(const CatalogSession& s, const Reach& source, bool live) {
  return Row{.session_id = s.session_id,
             .source = source,
             .project = s.project,
             .model = s.model,
             .title = s.title,
             .latest_message = s.latest_message,
             .activity = s.activity,
             .updated_at_ms = s.updated_at_ms,
             .live = live};
}

// Clips at the right edge and bottom of the area it is given, so a caller confines a cell by
// passing a smaller area. Returns the column for the next piece of text, or x unchanged when
// nothing could be drawn.
uint16_t put(Buffer& buffer, const Rect& area, uint16_t x, uint16_t y, std::string_view text, const Style& style) {
  const uint16_t right = static_cast<uint16_t>(area.x + area.width);
  if (x >= right || y >= area.bottom()) return x;
  return buffer.set_stringn(x, y, replace_control_chars(text), right - x, style);
}

}  // namespace

// A row that is not live counts as inactive whatever its activity says. Waiting for the user goes
// before other work: a session with a tool running and an approval pending gives 1. A live row
// without activity is ready.
uint8_t status_index(const Row& row) {
  if (!row.live) return 4;
  if (std::any_of(row.activity.begin(), row.activity.end(), [](dovek_protocol::v1::WorkKind c) {
        return c == dovek_protocol::v1::WorkKind::Approval || c == dovek_protocol::v1::WorkKind::UserInput;
      }))
    return 1;
  return row.activity.empty() ? 3 : 2;
}

std::string age_text(int64_t updated_at_ms, int64_t now_ms) {
  // A time within a second of zero stands for no time and shows as nothing.
  if (updated_at_ms >= -999 && updated_at_ms <= 999) return {};
  // A time ahead of the clock shows as "0s". Units are cut, not rounded: 119 seconds read "1m" and
  // 7199 seconds "1h". Hours are the largest unit, so two days read "48h".
  const int64_t secs = std::max<int64_t>(0, (now_ms - updated_at_ms) / 1000);
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  return std::to_string(secs / 3600) + "h";
}

int64_t Stage::system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const history::SourceState* Stage::state_of(const Reach& source) const {
  for (const auto& s : sources_)
    if (s.source == source) return &s;
  return nullptr;
}

// Adds a state for a source not seen before. Adding may move the others, so a reference from an
// earlier call must not be used after a new source comes in.
history::SourceState& Stage::source_state_mut(const Reach& source) {
  for (auto& s : sources_)
    if (s.source == source) return s;
  sources_.push_back(history::SourceState{.source = source});
  return sources_.back();
}

std::string Stage::shown_project(const std::string& project) const {
  if (home_ && !home_->empty()) {
    if (project == *home_) return "~";
    // The "/" is part of the comparison so that a home of /home/u does not shorten /home/u2/x;
    // /home/u/x reads ~/x.
    if (project.starts_with(*home_ + "/")) return "~/" + project.substr(home_->size() + 1);
  }
  return project;
}

std::string Stage::group_key(const Row& row) const {
  switch (static_cast<Grouping::Value>(group_)) {
    case Grouping::Status:
      return kStatusNames[status_index(row)];
    case Grouping::Model:
      return row.model.empty() ? "Unknown model" : row.model;
    case Grouping::Project:
      break;
  }
  return shown_project(row.project);
}

// Brings the rows of a group together, then puts the newest first, then goes by id so that equal
// times keep a fixed order.
void Stage::sort() {
  std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
    if (group_ == Grouping::Status) {
      if (status_index(a) != status_index(b)) return status_index(a) < status_index(b);
    } else {
      const std::string ka = group_ == Grouping::Model ? (a.model.empty() ? "Unknown model" : a.model) : a.project;
      const std::string kb = group_ == Grouping::Model ? (b.model.empty() ? "Unknown model" : b.model) : b.project;
      if (ka != kb) return ka < kb;
    }
    if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
    return a.session_id < b.session_id;
  });
}

// The pointers go into rows_ and are good until it is sorted or changed.
std::vector<const Row*> Stage::visible_rows() const {
  std::vector<const Row*> out;
  for (const auto& r : rows_)
    if (filter_ == 0 || status_index(r) == filter_) out.push_back(&r);
  return out;
}

bool Stage::footer_exists() const {
  return std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s.has_more; });
}

// Loading goes before a failure, so a retry under way for one source hides the message of another.
std::string Stage::footer_text() const {
  if (std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s.loading; }))
    return "Loading history\u2026";
  if (std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s.message.has_value(); }))
    return "Retry history";
  return "Show more";
}

// Searches all rows, not just those the filter shows. Null also when the selected session has not
// arrived yet.
const Row* Stage::selected_row() const {
  if (!selected_) return nullptr;
  for (const auto& r : rows_)
    if (same_row(r, selected_->session_id, selected_->source)) return &r;
  return nullptr;
}

void Stage::clamp_selection() {
  // A selection whose source is still unknown is kept, so that a session chosen before its source
  // has answered is not swapped for another row.
  if (selected_ && state_of(selected_->source) == nullptr) return;
  if (footer_selected_ && footer_exists()) return;
  const auto visible = visible_rows();
  if (selected_ && std::any_of(visible.begin(), visible.end(),
                               [&](const Row* r) { return same_row(*r, selected_->session_id, selected_->source); }))
    return;
  footer_selected_ = false;
  // Falls back to the first visible row, and with none visible to the footer if there is one.
  if (!visible.empty()) {
    selected_ = SessionRef{visible.front()->session_id, visible.front()->source};
    return;
  }
  selected_.reset();
  footer_selected_ = footer_exists();
}

// The position among the visible rows, with the footer one past the last. A selection that is not
// visible counts as position 0.
size_t Stage::current_position() const {
  const auto visible = visible_rows();
  if (footer_selected_) return visible.size();
  if (selected_)
    for (size_t i = 0; i < visible.size(); ++i)
      if (same_row(*visible[i], selected_->session_id, selected_->source)) return i;
  return 0;
}

void Stage::select_entry(size_t position) {
  const auto visible = visible_rows();
  if (position < visible.size()) {
    selected_ = SessionRef{visible[position]->session_id, visible[position]->source};
    footer_selected_ = false;
  } else if (footer_exists()) {
    // selected_ is left alone here; the flag goes before it wherever the position is worked out.
    footer_selected_ = true;
  }
}

StageAction Stage::key(const custom_terminal::input::Key& key) {
  const auto visible = visible_rows();
  // Up and Down stop at the ends and do not wrap. With no visible rows but a footer there is one
  // entry, so the arrows reach the footer.
  const size_t entries = visible.size() + (footer_exists() ? 1 : 0);
  const size_t at = current_position();
  switch (key.code) {
    case KeyCode::Up:
      if (entries > 0) select_entry(at == 0 ? 0 : at - 1);
      return {};
    case KeyCode::Down:
      if (entries > 0) select_entry(std::min(at + 1, entries - 1));
      return {};
    case KeyCode::Home:
      if (entries > 0) select_entry(0);
      return {};
    case KeyCode::End:
      if (footer_exists()) footer_selected_ = true;
      else if (!visible.empty()) select_entry(visible.size() - 1);
      return {};
    case KeyCode::Enter: {
      if (footer_selected_ && footer_exists()) {
        // A page is already on its way, so Enter does not ask for another.
        if (std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s.loading; })) return {};
        return StageAction{.kind = StageAction::Kind::MoreHistory};
      }
      const Row* row = selected_row();
      if (row == nullptr) return {};
      const auto* state = state_of(row->source);
      // Rows of an unreachable source stay in the list but cannot be opened.
      if (state == nullptr || !state->available) return {};
      return StageAction{.kind = StageAction::Kind::Open, .open = SessionRef{row->session_id, row->source}};
    }
    case KeyCode::Tab:
    case KeyCode::BackTab: {
      const bool back = key.code == KeyCode::BackTab || (key.modifiers & mods::kShift) != 0;
      // Adding 4 modulo 5 is one step back without going below zero: from 0 it gives 4.
      filter_ = static_cast<uint8_t>(back ? (filter_ + 4) % 5 : (filter_ + 1) % 5);
      // The new filter may hide the selected row.
      clamp_selection();
      return {};
    }
    case KeyCode::Esc:
    case KeyCode::Right:
      return StageAction{.kind = StageAction::Kind::Close};
    case KeyCode::Char:
      if (key.ch == 'c' && (key.modifiers & mods::kCtrl) != 0) return StageAction{.kind = StageAction::Kind::Close};
      // The rows are sorted anew since the headers follow the new grouping, and the list goes back
      // to its top; render then scrolls to the selection, which still names the same session.
      if (key.ch == 'g' && key.modifiers == 0) {
        group_ = static_cast<uint8_t>((group_ + 1) % 3);
        sort();
        offset_ = 0;
      }
      return {};
    default:
      return {};
  }
}

// Merges one answer in order: drop replaced sources, mark the rest unavailable, then take the
// sources of the answer one by one, live sessions before the history page. The notice is cleared
// first, so it tells of this answer alone.
void Stage::catalog_result(const CatalogResult& result, const std::optional<SessionRef>& open) {
  notice_.reset();
  // A source of the same kind with another identity (another daemon version, desktop folder or
  // reason) stands in for the one we had.
  auto superseded = [&](const Reach& source) {
    return std::any_of(result.sources.begin(), result.sources.end(), [&](const CatalogSource& c) {
      // Just a reachable source can replace another; a failed connection leaves the old rows in
      // place.
      return c.reachable && same_kind(c.source, source) && !(c.source == source);
    });
  };
  // States, rows and selection go together, so that none of them is left naming a replaced source.
  std::erase_if(sources_, [&](const auto& s) { return superseded(s.source); });
  std::erase_if(rows_, [&](const Row& r) { return superseded(r.source); });
  if (selected_ && superseded(selected_->source)) selected_.reset();

  for (auto& s : sources_) {
    // Available until now means nothing: a source has to be reachable in this answer to be marked
    // so again.
    s.available = false;
    const bool covered = std::any_of(result.sources.begin(), result.sources.end(),
                                     [&](const CatalogSource& c) { return c.source == s.source; });
    if (!covered) {
      // No page can be expected from a source the answer leaves out, so its loading ends;
      // otherwise the footer would stay on "Loading history…".
      s.loading = false;
      if (s.has_more) s.message = "A session source is unavailable \u00b7 retry history when it returns";
    }
  }
  for (const auto& c : result.sources) {
    if (!c.reachable) {
      source_state_mut(c.source).available = false;
      // The rows of the source are kept, and Enter refuses them while it is unavailable.
      notice_ = "Connection unavailable \u00b7 retrying\u2026 \u00b7 esc/\u2192 back";
      continue;
    }
    for (const auto& s : c.sessions) {
      Row row = row_of(s, c.source, /*live=*/true);
      auto it =
          std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return same_row(r, s.session_id, c.source); });
      if (it != rows_.end()) {
        // Live data replaces the whole row, a history row included, but the time does not go back:
        // with 500 stored and 400 received it stays 500.
        row.updated_at_ms = std::max(row.updated_at_ms, it->updated_at_ms);
        *it = std::move(row);
      } else {
        rows_.push_back(std::move(row));
      }
    }
    // With nothing chosen yet the open session becomes the selection. This comes before the source
    // is added below, so clamp_selection keeps a session of a new source even if its row is not
    // there.
    if (!selected_ && !footer_selected_ && open) selected_ = open;
    clamp_selection();
    source_state_mut(c.source).available = true;
    if (!c.page) continue;
    // The call above has already added this state, and nothing below adds another, so the
    // reference holds through the merge.
    auto& state = source_state_mut(c.source);
    // The cursor and has_more are left as they were, so the footer stays if there was one, now
    // reading "Retry history", and a retry can ask for the same page.
    if (c.page->failed) {
      state.loading = false;
      state.message = "History unavailable \u00b7 select Retry history to try again";
      continue;
    }
    for (const auto& s : c.page->sessions) {
      auto it =
          std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return same_row(r, s.session_id, c.source); });
      if (it == rows_.end()) {
        rows_.push_back(row_of(s, c.source, /*live=*/false));
        continue;
      }
      // A history page may be older than the live row it meets: it can move the time forward, but
      // changes the title just for a row that is not live.
      it->updated_at_ms = std::max(it->updated_at_ms, s.updated_at_ms);
      if (!it->live) it->title = s.title;
    }
    // Without a next cursor the source is at its end, and the footer goes once no other source has
    // more.
    state.cursor = c.page->next_cursor;
    state.has_more = c.page->next_cursor.has_value();
    state.loading = false;
    state.message.reset();
    sort();
    if (std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s.available; })) clamp_selection();
  }
  // Reported errors take the place of the connection notice set in the loop.
  if (!result.errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < result.errors.size(); ++i) joined += (i > 0 ? " \u00b7 " : "") + result.errors[i];
    notice_ = std::move(joined);
  }
}

// One request per known source, whether or not it is loading, available or has more; which of them
// to send is left to the caller.
std::vector<PageRequest> Stage::page_requests() const {
  std::vector<PageRequest> out;
  for (const auto& s : sources_)
    out.push_back(PageRequest{.cursor = s.cursor, .source = s.source, .loading = s.loading});
  return out;
}

// Rows of the area from the top: title at 0, tabs at 2, rule at 4, body from 5, and the last two
// for the footer. Parts that do not fit are left out. Not const, because the scroll offset is
// brought in line with the selection here.
void Stage::render(const Rect& area, Buffer& buffer, const std::optional<SessionRef>& open) {
  if (area.empty()) return;
  const Style muted_style{.fg = muted_grey()};
  const Style primary_style{.fg = primary_text()};
  const auto visible = visible_rows();
  auto row_y = [&](uint16_t offset) { return static_cast<uint16_t>(area.y + offset); };

  // Title and grouping.
  uint16_t x =
      put(buffer, area, area.x, area.y, "Roriro Dizad Oridavi", Style{.fg = primary_text(), .add = modifier::kBold});
  put(buffer, area, x, area.y, std::string("   Group: ") + kGroupNames[group_] + "  g", muted_style);

  // Filter tabs with their counts.
  if (area.height > 2) {
    x = area.x;
    for (uint8_t f = 0; f < 5; ++f) {
      size_t count = 0;
      // Counted over all rows, so the numbers do not depend on the filter in use.
      for (const auto& r : rows_)
        if (f == 0 || status_index(r) == f) ++count;
      const std::string tab = std::string(" ") + kFilterNames[f] + " " + std::to_string(count) + " ";
      x = put(buffer, area, x, row_y(2), tab, f == filter_ ? selected_style() : muted_style);
    }
  }
  // The rule under the tabs.
  if (area.height > 4) {
    std::string line;
    for (uint16_t i = 0; i < area.width; ++i) line += "\u2500";
    put(buffer, area, area.x, row_y(4), line, Style{.fg = rule_grey()});
  }

  const uint16_t body_top = 5;
  const uint16_t footer_rows = 2;
  // An area 24 high leaves 17 rows of body, the first of which holds the column headings.
  const uint16_t body_h = area.height > body_top + footer_rows
                              ? static_cast<uint16_t>(std::max(1, area.height - body_top - footer_rows))
                              : 0;
  // At 120 columns the share is 78: the table gets 76, two stay empty, and the panel takes the 42
  // from column 78 on. A narrower area gives the table its full width.
  const bool details = area.width >= 120;
  const uint16_t share = details ? static_cast<uint16_t>(area.width * 65 / 100) : area.width;
  const uint16_t table_w = details ? static_cast<uint16_t>(share > 2 ? share - 2 : 0) : share;

  // The sessions table.
  if (body_h > 0) {
    const Rect table{area.x, row_y(body_top), table_w, body_h};
    const bool updated_col = table_w >= 48;
    const uint16_t status_w = 11, updated_w = updated_col ? 7 : 0;
    const uint16_t highlight_w = 2;
    // The sessions column takes what the others leave. At 76 columns the fixed part is 2 + 11 + 1
    // + 8 = 22, so sessions get 54, Status starts at 57 and Updated at 69, ending on the edge.
    // Below 48 columns Updated is dropped; in a very narrow table sessions keep 10 and Status is
    // clipped.
    const uint16_t fixed = static_cast<uint16_t>(highlight_w + status_w + 1 + (updated_col ? updated_w + 1 : 0));
    const uint16_t sessions_w = table_w > fixed ? static_cast<uint16_t>(std::max<int>(10, table_w - fixed)) : 10;
    const uint16_t status_x = static_cast<uint16_t>(table.x + highlight_w + sessions_w + 1);
    const uint16_t updated_x = static_cast<uint16_t>(status_x + status_w + 1);
    put(buffer, table, static_cast<uint16_t>(table.x + highlight_w), table.y, "Sessions", muted_style);
    put(buffer, table, status_x, table.y, "Status", muted_style);
    if (updated_col) put(buffer, table, updated_x, table.y, "Updated", muted_style);

    // One line of the table: a group header, a blank, a session, the footer or a message.
    // Flattening them first lets scrolling count screen lines and not sessions.
    struct Drawn {
      const Row* row = nullptr;
      std::optional<std::string> header{};
      bool blank = false;
      bool footer = false;
      std::string text{};
    };
    std::vector<Drawn> drawn;
    std::optional<std::string> last_key;
    for (const Row* r : visible) {
      const std::string key = group_key(*r);
      // A header goes in wherever the key changes from one row to the next, so a group has a
      // single header as long as its rows lie together.
      if (!last_key || *last_key != key) {
        if (last_key) drawn.push_back(Drawn{.blank = true});
        size_t n = 0;
        for (const Row* o : visible)
          if (group_key(*o) == key) ++n;
        drawn.push_back(Drawn{.header = key + "  " + std::to_string(n)});
        last_key = key;
      }
      drawn.push_back(Drawn{.row = r});
    }
    if (footer_exists()) drawn.push_back(Drawn{.footer = true, .text = footer_text()});
    // Nothing to list: an available source means the view is really empty, otherwise an answer is
    // still awaited.
    if (drawn.empty()) {
      const bool any = std::any_of(sources_.begin(), sources_.end(), [](const auto& s) { return s.available; });
      drawn.push_back(Drawn{.text = any ? "No sessions in this view" : "Loading sessions\u2026"});
    }
    std::optional<size_t> selected_index;
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (drawn[i].footer && footer_selected_) selected_index = i;
      if (drawn[i].row != nullptr && !footer_selected_ && selected_ &&
          same_row(*drawn[i].row, selected_->session_id, selected_->source))
        selected_index = i;
    }
    // The heading takes one row of the body.
    const size_t rows_h = body_h > 1 ? body_h - 1u : 0;
    if (!selected_index) offset_ = 0;
    else if (*selected_index < offset_) offset_ = *selected_index;
    else if (rows_h > 0 && *selected_index >= offset_ + rows_h) offset_ = *selected_index + 1 - rows_h;
    offset_ = std::min(offset_, drawn.size() > 0 ? drawn.size() - 1 : 0);
    // Read once, so that all ages in a frame are measured from the same moment.
    const int64_t now = now_ms();
    for (size_t i = offset_, line = 0; i < drawn.size() && line < rows_h; ++i, ++line) {
      const auto& d = drawn[i];
      const uint16_t y = static_cast<uint16_t>(table.y + 1 + line);
      const bool sel = selected_index && *selected_index == i;
      const Rect row_area{table.x, y, table.width, 1};
      // Colours the full width first; the cells then use the same style, so their text does not
      // break the bar.
      if (sel) buffer.set_style(row_area, selected_style());
      auto cell = [&](const Style& s) { return sel ? selected_style() : s; };
      if (sel) put(buffer, row_area, table.x, y, "\u203a ", selected_style());
      const uint16_t text_x = static_cast<uint16_t>(table.x + highlight_w);
      if (d.header) {
        put(buffer, row_area, text_x, y, *d.header, muted_style);
      } else if (d.row != nullptr) {
        const Row& r = *d.row;
        const uint8_t st = status_index(r);
        const Style state_style =
            r.live ? Style{.fg = accent_blue(), .add = st == 1 ? modifier::kBold : modifier::kNone} : muted_style;
        const bool here = open && same_row(r, open->session_id, open->source);
        // Limited to its column, so that a long title is cut before it reaches Status.
        const Rect name_area{text_x, y, sessions_w, 1};
        uint16_t nx =
            put(buffer, name_area, text_x, y, std::string(here ? "\u25cf" : "\u25cb") + " ", cell(state_style));
        std::string title = r.title;
        // Sessions of the two desktop kinds carry the source's name in the title.
        if (std::holds_alternative<server_session::reach::Desktop>(r.source) ||
            std::holds_alternative<server_session::reach::DesktopStaging>(r.source))
          title += " \u00b7 " + server_session::display(r.source);
        put(buffer, name_area, nx, y, title, cell(primary_style));
        put(buffer, row_area, status_x, y, kStatusNames[st], cell(state_style));
        if (updated_col) put(buffer, row_area, updated_x, y, age_text(r.updated_at_ms, now), cell(muted_style));
      } else if (!d.blank) {
        put(buffer, row_area, text_x, y, d.text, cell(primary_style));
      }
    }

    // The details panel.
    if (details) {
      const Rect panel{static_cast<uint16_t>(area.x + share), row_y(body_top),
                       static_cast<uint16_t>(area.width - share), body_h};
      for (uint16_t y = panel.y; y < panel.bottom(); ++y)
        put(buffer, panel, panel.x, y, "\u2502", Style{.fg = rule_grey()});
      // With the footer selected the panel shows just its rule, even though selected_ may still
      // name a session.
      const Row* row = footer_selected_ ? nullptr : selected_row();
      // One column for the rule and two of padding on either side must leave at least one for
      // text. A panel of 42 gives 37, starting three columns in.
      if (row != nullptr && panel.width >= 1 + 4 + 1) {
        const uint16_t inner_x = static_cast<uint16_t>(panel.x + 1 + 2);
        const uint16_t inner_w = static_cast<uint16_t>(panel.width - 1 - 4);
        const uint8_t st = status_index(*row);
        const Style state_style =
            row->live ? Style{.fg = accent_blue(), .add = st == 1 ? modifier::kBold : modifier::kNone} : muted_style;
        std::vector<Line> lines;
        auto add = [&](std::string_view text, const Style& s) {
          // Empty text still makes a line, so a session without a model or message keeps the
          // layout below it.
          if (text.empty()) lines.emplace_back();
          else helpers::push_wrapped(lines, inner_w, replace_control_chars(text), s);
        };
        add("Session details", muted_style);
        add("", primary_style);
        add(row->title, Style{.fg = primary_text(), .add = modifier::kBold});
        add(kStatusNames[st], state_style);
        add("", primary_style);
        add(server_session::display(row->source), primary_style);
        add("Project", muted_style);
        add(shown_project(row->project), primary_style);
        add("", primary_style);
        add("Model", muted_style);
        add(row->model, primary_style);
        add("", primary_style);
        add("Latest message", muted_style);
        add(row->latest_message, primary_style);
        const Rect inner{inner_x, panel.y, inner_w, panel.height};
        // Lines that do not fit the panel's height are cut off.
        for (uint16_t i = 0; i < lines.size() && i < inner.height; ++i) helpers::draw_row(inner, buffer, i, lines[i]);
      }
    }
  }

  // The footer: a rule and one line of help or notice.
  if (area.height >= footer_rows) {
    // Drawn last, so in a low area it covers what is above: at height 4 its rule falls on row 2,
    // over the tabs.
    const uint16_t fy = static_cast<uint16_t>(area.y + area.height - footer_rows);
    if (fy >= row_y(body_top) || area.height < body_top + footer_rows) {
      std::string line;
      for (uint16_t i = 0; i < area.width; ++i) line += "\u2500";
      put(buffer, area, area.x, fy, line, Style{.fg = rule_grey()});
      std::string text = "\u2191/\u2193 select   enter open   esc/\u2192 back   tab filter   g group";
      // The host's notice goes before that of the last answer, then the first source with a
      // message; the key help shows when there is none of these.
      if (host_notice_) text = *host_notice_;
      else if (notice_) text = *notice_;
      else
        for (const auto& s : sources_)
          if (s.message) {
            text = *s.message;
            break;
          }
      put(buffer, area, area.x, static_cast<uint16_t>(fy + 1), text, muted_style);
    }
  }
}

}  // namespace dovek_tui::stage
