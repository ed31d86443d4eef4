#pragma once

// The follow-up work the user asked for while a turn ran: typed messages, "!" shell commands and
// slash commands that may not run during a turn, and dialog outcomes that must wait for its end.
// The turn's steering step sends the first queued message into the running turn; what is left
// runs once the turn is over.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovek-tui/composer/composer.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::dialogs {
struct DialogAction;
}

namespace dovek_chat::app::composer::queue {

using dovek_tui::composer::Submission;
using dovek_tui::custom_terminal::buffer::Line;

// The outcome of a dialog or picker, by its number.
enum class PickerKind : uint8_t {
  Fork = 0,
  Model = 1,
  Rename = 2,
  Appearance = 3,
  SyntaxTheme = 4,
  StatusLine = 5,
  BrowserSetting = 6,
  Skill = 7,
  Backtrack = 8,
  McpAction = 9,
  IntegrationsAction = 10,
  MemoryAction = 11,
  RemoteControl = 12,
  FastMode = 13,
};
enum class MemoryAction : uint8_t { CopyPath, Edit, Other };

struct PickerOutcome {
  PickerKind kind = PickerKind::Fork;
  // The chosen model, theme, title or speed: what the outcome carries as text.
  std::string text{};
  MemoryAction memory = MemoryAction::Other;
  friend bool operator==(const PickerOutcome&, const PickerOutcome&) = default;
};

namespace queued {
struct Prompt {
  Submission submission;
};
struct Shell {
  std::string command;  // after the "!" and one optional blank
  std::string typed;    // the line as typed
};
struct Slash {
  std::string typed;
  dovek_tui::slash::SlashCommand command;
};
struct PlanDecision {
  std::string body;
  bool clear_context = false;
};
struct Dialog {
  PickerOutcome outcome;
  // What the dialog chose, carried out once the turn is over.
  std::shared_ptr<const dialogs::DialogAction> action{};
};
// Work a voice call handed over, run as a turn when the queue is served.
struct Voice {
  uint64_t call = 0;  // the number of the call it came from
  std::string text;
  std::string task_id{};
};
}  // namespace queued

using QueuedActionVariant =
    std::variant<queued::Prompt, queued::Shell, queued::Slash, queued::PlanDecision, queued::Dialog, queued::Voice>;
// Made, copied, moved and destroyed in queue.cpp only: every source that queues an action would
// otherwise instantiate them for all the kinds.
struct QueuedAction : QueuedActionVariant {
  QueuedAction(queued::Prompt a);        // NOLINT(google-explicit-constructor)
  QueuedAction(queued::Shell a);         // NOLINT(google-explicit-constructor)
  QueuedAction(queued::Slash a);         // NOLINT(google-explicit-constructor)
  QueuedAction(queued::PlanDecision a);  // NOLINT(google-explicit-constructor)
  QueuedAction(queued::Dialog a);        // NOLINT(google-explicit-constructor)
  QueuedAction(queued::Voice a);         // NOLINT(google-explicit-constructor)
  QueuedAction(const QueuedAction&);
  QueuedAction(QueuedAction&&) noexcept;
  QueuedAction& operator=(const QueuedAction&);
  QueuedAction& operator=(QueuedAction&&) noexcept;
  ~QueuedAction();
};

// What the queue lines show for an action.
std::string_view label(const QueuedAction& action);
// Whether it is a typed input the user can take back into the composer.
bool is_typed_input(const QueuedAction& action);

class QueueController {
 public:
  void push_back(QueuedAction action);
  void push_front(QueuedAction action);
  std::optional<QueuedAction> pop_front();

  // The newest typed input, removed from its place (the others keep their order), as the
  // composer restores it: a prompt's text and attachments, a command's text as typed. With
  // `prompts_only` (the idle composer's Up) the queued `!` and slash commands stay too. Clears
  // `paused` once the queue is empty.
  std::optional<Submission> take_last_input(bool prompts_only = false);

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::deque<QueuedAction>& items() const { return items_; }
  void clear();

  bool paused = false;

 private:
  std::deque<QueuedAction> items_;
};

// The steering input sent into the running turn and not yet confirmed, as the queue lines see it.
struct PendingSteer {
  std::string text;
  bool restore_into_composer = false;
};

// What the queue lines read of the app.
struct QueueView {
  const std::optional<PendingSteer>* steering = nullptr;
  const QueueController* queue = nullptr;
  bool indicator_running = false;
  size_t tools_waiting = 0;  // tool calls of the live turn without a result yet
  const std::set<std::string, std::less<>>* skills = nullptr;
};

// The labels the queue lines show, in order: the pending steering input (unless it is to be
// restored into the composer), then every queued action, oldest first.
std::vector<std::string_view> queued_labels(const QueueView& view);

// The rows each waiting item was last laid out in, kept by the caller from frame to frame: an
// item is wrapped again only when its text, the width, the theme or the skills changed, so a
// queued paste of a megabyte costs a frame a comparison, not a wrap.
class QueueLinesCache {
 public:
  struct Entry {
    std::string text;
    std::vector<Line> rows;  // at most the rows shown, the "…" row included
  };

 private:
  friend std::vector<Line> queue_lines(const QueueView&, uint16_t, QueueLinesCache*);
  uint16_t width_ = 0;
  bool light_ = false;
  std::set<std::string, std::less<>> skills_;
  std::vector<Entry> entries_;
};

// The lines between the top block and the composer; none when nothing waits.
std::vector<Line> queue_lines(const QueueView& view, uint16_t width, QueueLinesCache* cache = nullptr);

}  // namespace dovek_chat::app::composer::queue
