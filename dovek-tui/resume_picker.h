#pragma once

// The full-screen list of saved sessions: narrowed by typing, switched between the sessions of
// the current folder and all of them, and left with the chosen session's id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_tui::resume_picker {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Rect;
using Clock = std::chrono::system_clock;

struct Entry {
  std::string id;
  std::filesystem::path cwd;
  std::optional<std::string> title;
  Clock::time_point updated_at;
};

struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
struct Resume {
  std::string id;
  friend bool operator==(const Resume&, const Resume&) = default;
};
using Outcome = std::variant<Continue, Exit, Resume>;

// "<1m ago" under a minute (and for times after `now`), else whole minutes, hours or days.
std::string age_text(Clock::time_point updated_at, Clock::time_point now);

class PickerState {
 public:
  // Opens on the current folder's sessions when at least one ran there, else on all of them.
  static PickerState open(std::vector<Entry> entries, std::optional<std::filesystem::path> cwd,
                          Clock::time_point now = Clock::now());

  Outcome handle_key(const custom_terminal::input::Key& key);
  // Draws the picker and takes the list's height as the page.
  void render(const Rect& area, Buffer& buffer);

  const std::vector<size_t>& visible() const { return visible_; }
  const std::string& query() const { return query_; }
  bool show_all() const { return show_all_; }
  size_t selected() const { return selected_; }
  size_t top() const { return top_; }

 private:
  PickerState() = default;
  void refilter();
  void move_to(long long index);

  std::vector<Entry> entries_;
  std::vector<size_t> visible_;
  std::string query_;
  std::optional<std::filesystem::path> cwd_;
  bool show_all_ = true;
  Clock::time_point now_;
  size_t selected_ = 0;
  size_t top_ = 0;
  uint16_t page_ = 0;
};

}  // namespace dovek_tui::resume_picker
