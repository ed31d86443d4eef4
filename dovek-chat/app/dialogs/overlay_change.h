#pragma once

// What the hosts below the interface state change in the overlays while they run: each change is
// one kind, made by `apply` alone, which the interface state's own apply hands them to. The hosts
// read the overlays const and send their changes through `Changes`.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/pager.h"

namespace dovek_chat::app::dialogs {

class Overlays;

namespace change {
using Key = dovek_tui::custom_terminal::input::Key;
// A dialog opens, replacing the open one.
struct Opened {
  ActivePicker dialog;
};
// The transcript pager opens over the screen with `lines`; it takes a key (taken: it closes), takes
// the height of the area it is drawn in as its page, or closes.
struct PagerOpened {
  std::vector<dovek_tui::custom_terminal::buffer::Line> lines;
  std::vector<dovek_tui::pager::UserMessageAnchor> anchors;
  std::vector<dovek_tui::custom_terminal::buffer::Span> footer;
  std::optional<std::string> label;
  std::vector<dovek_tui::pager::ReplacementRange> replacements;
};
struct PagerKey {
  Key key;
};
struct PagerFitted {
  dovek_tui::custom_terminal::buffer::Rect area;
};
struct PagerClosed {};
// An MCP dialog action's progress and its result, for the MCP dialog if it is still open.
struct McpActionUpdated {
  dovek_tui::slash::mcp_view::McpDialogActionUpdate update;
};
struct McpActionFinished {
  std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string> result;
};
// A key while an MCP action runs: the open MCP dialog takes it, and closes when it asks; taken: the
// wait for the action stops.
struct McpActionKey {
  Key key;
};
// An integrations operation's result, for the integrations dialog if it is still open.
struct IntegrationsFinished {
  std::expected<dovek_tui::integrations_dialog::IntegrationsView, std::string> result;
};
// A key while an integrations operation runs: the open integrations dialog takes it; taken: it
// closed.
struct IntegrationsKey {
  Key key;
};
// A memory action's result, or the memory as it is now, for the memory dialog if it is still open.
struct MemoryActionFinished {
  std::expected<dovek_tui::memory_dialog::MemoryData, std::string> result;
};
struct MemoryRefreshed {
  dovek_tui::memory_dialog::MemoryData data;
};
// The rename dialog, if it is still open, shows why the title was not saved, or closes.
struct RenameFailed {
  std::string error;
};
struct Renamed {};
}  // namespace change

using OverlayChangeVariant =
    std::variant<change::Opened, change::PagerOpened, change::PagerKey, change::PagerFitted, change::PagerClosed,
                 change::McpActionUpdated, change::McpActionFinished, change::McpActionKey,
                 change::IntegrationsFinished, change::IntegrationsKey, change::MemoryActionFinished,
                 change::MemoryRefreshed, change::RenameFailed, change::Renamed>;
// Built and destroyed in dialog.cpp only, as a dialog is: every source that sends a change would
// otherwise instantiate the variant's conversion and destruction itself.
struct OverlayChange : OverlayChangeVariant {
  template <class T>
  requires IsAlternativeOf<T, OverlayChangeVariant>::value OverlayChange(T c);  // NOLINT(google-explicit-constructor)
  OverlayChange(OverlayChange&&) noexcept;
  OverlayChange& operator=(OverlayChange&&) noexcept;
  ~OverlayChange();
};

// The one place that makes a change; whether it was taken, for the kinds that say so.
bool apply(Overlays& overlays, OverlayChange change);

// How a host sends its changes: the App applies each at once, on its loop.
class Changes {
 public:
  virtual bool change(OverlayChange change) = 0;

 protected:
  Changes() = default;
  Changes(const Changes&) = default;
  Changes& operator=(const Changes&) = default;
  ~Changes() = default;
};

// The changes made at once to overlays held alone, for the callers that hand a host the overlays.
class InPlace final : public Changes {
 public:
  explicit InPlace(Overlays& overlays) : overlays_(overlays) {}
  bool change(OverlayChange change) override { return apply(overlays_, std::move(change)); }

 private:
  Overlays& overlays_;
};

// Where an opener's or a host's changes go: the App's changes, or overlays held alone, changed at
// once; either converts to it.
class ChangeSink {
 public:
  ChangeSink(Changes& changes) : changes_(&changes) {}      // NOLINT(google-explicit-constructor)
  ChangeSink(Overlays& overlays) : overlays_(&overlays) {}  // NOLINT(google-explicit-constructor)
  bool change(OverlayChange change) {
    return changes_ ? changes_->change(std::move(change)) : apply(*overlays_, std::move(change));
  }

 private:
  Changes* changes_ = nullptr;
  Overlays* overlays_ = nullptr;
};

}  // namespace dovek_chat::app::dialogs
