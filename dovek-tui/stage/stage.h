#pragma once

// The agents stage view: every session the user can reach (the daemon's, the desktop server's and
// this terminal's), sorted and grouped, filtered by what they are doing, with a details panel for
// the selected one. The host feeds it catalog results, asks it which history pages are still
// wanted, passes it keys and draws it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/reach.h"

namespace dovek_protocol::v1 {
enum class WorkKind : int32_t;
}  // namespace dovek_protocol::v1

namespace dovek_tui::stage {

using server_session::Reach;

namespace history {

struct SourceState {
  std::optional<std::string> cursor{};
  bool has_more = true;
  bool loading = true;
  bool available = false;
  std::optional<std::string> message{};
  Reach source{};
};

}  // namespace history

struct Row {
  std::string session_id{};
  Reach source{};
  std::string project{};
  std::string model{};
  std::string title{};
  std::string latest_message{};
  std::vector<dovek_protocol::v1::WorkKind> activity{};  // an approval or a question: waiting for the user
  int64_t updated_at_ms = 0;
  bool live = false;
};

// 1 Needs input, 2 Working, 3 Ready, 4 Inactive.
uint8_t status_index(const Row& row);

// One session of a catalog result.
struct CatalogSession {
  std::string session_id{};
  std::string project{};
  std::string model{};
  std::string title{};
  std::string latest_message{};
  std::vector<dovek_protocol::v1::WorkKind> activity{};
  int64_t updated_at_ms = 0;
};

struct HistoryPage {
  bool failed = false;
  std::vector<CatalogSession> sessions{};
  std::optional<std::string> next_cursor{};
};

struct CatalogSource {
  Reach source{};
  bool reachable = false;
  std::vector<CatalogSession> sessions{};  // loaded on the server
  std::optional<HistoryPage> page{};
};

struct CatalogResult {
  std::vector<CatalogSource> sources{};
  std::vector<std::string> errors{};
};

struct SessionRef {
  std::string session_id{};
  Reach source{};
};

struct PageRequest {
  std::optional<std::string> cursor{};
  Reach source{};
  bool loading = false;
};

struct StageAction {
  enum class Kind : uint8_t { None, Close, MoreHistory, Open };
  Kind kind = Kind::None;
  std::optional<SessionRef> open{};
};

// "{s}s" under a minute, "{m}m" under an hour, else "{h}h"; empty for a time within a second of
// the epoch.
std::string age_text(int64_t updated_at_ms, int64_t now_ms);

class Stage {
 public:
  // `home` abbreviates project folders to "~".
  explicit Stage(std::optional<std::string> home = std::nullopt) : home_(std::move(home)) {}

  void render(const custom_terminal::buffer::Rect& area, custom_terminal::buffer::Buffer& buffer,
              const std::optional<SessionRef>& open);
  StageAction key(const custom_terminal::input::Key& key);
  void catalog_result(const CatalogResult& result, const std::optional<SessionRef>& open);
  std::vector<PageRequest> page_requests() const;

  void sort();
  std::vector<const Row*> visible_rows() const;
  void clamp_selection();
  history::SourceState& source_state_mut(const Reach& source);

  const std::vector<Row>& rows() const { return rows_; }
  std::vector<history::SourceState>& sources() { return sources_; }
  uint8_t filter() const { return filter_; }
  uint8_t group() const { return group_; }
  // 0 project, 1 status, 2 model.
  void set_group(uint8_t group) {
    group_ = static_cast<uint8_t>(group % 3);
    sort();
  }
  size_t scroll_offset() const { return offset_; }
  const std::optional<SessionRef>& selected() const { return selected_; }
  bool footer_selected() const { return footer_selected_; }
  void set_host_notice(std::optional<std::string> notice) { host_notice_ = std::move(notice); }
  const std::optional<std::string>& notice() const { return notice_; }
  // The clock of the "Updated" column, milliseconds since the epoch.
  int64_t (*now_ms)() = system_now_ms;
  static int64_t system_now_ms();

 private:
  bool footer_exists() const;
  std::string footer_text() const;
  const history::SourceState* state_of(const Reach& source) const;
  std::string group_key(const Row& row) const;
  std::string shown_project(const std::string& project) const;
  void select_entry(size_t position);
  size_t current_position() const;
  const Row* selected_row() const;

  std::optional<std::string> home_;
  std::vector<Row> rows_;
  std::vector<history::SourceState> sources_;
  std::optional<SessionRef> selected_;
  bool footer_selected_ = false;
  uint8_t filter_ = 0;
  uint8_t group_ = 0;
  size_t offset_ = 0;
  std::optional<std::string> host_notice_;
  std::optional<std::string> notice_;
};

}  // namespace dovek_tui::stage
