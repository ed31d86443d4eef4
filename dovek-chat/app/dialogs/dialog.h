#pragma once

// The one dialog the chat shows over its composer at a time, and what a dialog hands back to the
// host loop when it is done. Each dialog keeps its own state machine and drawing; the App routes
// keys to the open one and turns its answer into staying open, closing or an action.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/status_line.h"
#include "dovek-chat/app/built_once.h"
#include "dovek-chat/app/composer/queue.h"
#include "dovek-chat/app/dialogs/fork_picker.h"
#include "dovek-chat/app/dialogs/rename_dialog.h"
#include "dovek-chat/app/dialogs/status_line_picker.h"
#include "dovek-chat/app/drawing/earlier_message.h"
#include "dovek-tui/appearance_picker.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/integrations_dialog.h"
#include "dovek-tui/mcp_dialog.h"
#include "dovek-tui/memory_dialog.h"
#include "dovek-tui/model_picker.h"
#include "dovek-tui/selection_view.h"
#include "dovek-tui/status_line/item.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/theme_picker.h"

namespace dovek_chat::app::dialogs {

using drawing::EarlierMessage;

// A model picked in the model or effort picker.
struct ModelChoice {
  std::string provider;
  std::string model;
  std::optional<dovek_tui::display::settings::Effort> effort;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

namespace dialog {

// The effort picker, and the model picker it was opened from (Esc goes back to it).
struct EffortDialog {
  dovek_tui::effort_picker::EffortPicker picker;
  std::optional<dovek_tui::model_picker::ModelPicker> behind;
};

// A list of settings rows, each with the value code it stands for (none: the row does nothing).
struct BrowserSettings {
  dovek_tui::selection_view::SelectionView view;
  std::vector<std::optional<int32_t>> values;
};

// The user's earlier messages of this conversation, to go back to one of them.
struct EarlierMessagePicker {
  dovek_tui::selection_view::SelectionView view;
};

// Standard speed or the model's fast one.
struct FastMode {
  std::string title;
  std::string body;
  std::optional<size_t> selected;  // 0: standard, 1: fast; none: not chosen yet
  dovek_protocol::v1::Speed fast_speed = dovek_protocol::v1::Speed::Fast;
};

// Remote control on or off.
struct RemoteControl {
  std::string body;
  bool current = false;
  std::optional<bool> selected;
};

}  // namespace dialog

using ActivePickerVariant =
    std::variant<fork_picker::ForkPicker, dovek_tui::model_picker::ModelPicker, dialog::EffortDialog,
                 dovek_tui::appearance_picker::AppearancePicker, dovek_tui::theme_picker::ThemePicker,
                 status_line_picker::StatusLinePicker, dialog::BrowserSettings, dovek_tui::skills_picker::SkillsPicker,
                 dialog::EarlierMessagePicker, dovek_tui::mcp_dialog::McpDialogState,
                 dovek_tui::integrations_dialog::IntegrationsDialog, dovek_tui::memory_dialog::MemoryDialogState,
                 dialog::FastMode, dialog::RemoteControl, rename_dialog::RenameDialog>;

using app::IsAlternativeOf;

// The open dialog: at most one, a new one replacing the old. Its construction, move and
// destruction are compiled once, in dialog.cpp: every source that opens, reads or closes a dialog
// would otherwise instantiate them for all the dialogs.
struct ActivePicker : ActivePickerVariant {
  template <class T>
  requires IsAlternativeOf<T, ActivePickerVariant>::value ActivePicker(T d);  // NOLINT(google-explicit-constructor)
  ActivePicker(ActivePicker&&) noexcept;
  ActivePicker& operator=(ActivePicker&&) noexcept;
  ~ActivePicker();
};

namespace dialog_action {
struct SelectModel {
  ModelChoice choice;
};
struct Rename {
  std::string title;
  std::string session_id;
};
struct Appearance {
  dovek_tui::theme::Theme value = dovek_tui::theme::Theme::Dark;
};
struct SyntaxTheme {
  std::string name;
};
struct SaveStatusLine {
  dovek_config::status_line::Fields fields;
};
struct BrowserSetting {
  int32_t value = 0;
};
struct Skill {
  dovek_tui::skills_picker::Skill skill;
};
struct EditEarlierMessage {
  EarlierMessage message;
};
struct Mcp {
  dovek_tui::mcp_dialog::McpDialogRequest request;
};
struct Integrations {
  dovek_tui::integrations_dialog::IntegrationAction action;
};
// One of the memory dialog's actions (never its Nothing or Close).
struct Memory {
  dovek_tui::memory_dialog::MemoryDialogOutcome outcome;
};
struct RemoteControl {
  bool on = false;
};
struct FastMode {
  dovek_protocol::v1::Speed speed = dovek_protocol::v1::Speed::Standard;
};
}  // namespace dialog_action

using DialogActionVariant =
    std::variant<fork_picker::Fork, dialog_action::SelectModel, dialog_action::Rename, dialog_action::Appearance,
                 dialog_action::SyntaxTheme, dialog_action::SaveStatusLine, dialog_action::BrowserSetting,
                 dialog_action::Skill, dialog_action::EditEarlierMessage, dialog_action::Mcp,
                 dialog_action::Integrations, dialog_action::Memory, dialog_action::RemoteControl,
                 dialog_action::FastMode>;

// What a dialog hands to the host loop.
struct DialogAction {
  // Compiled once, in dialog.cpp, as ActivePicker is.
  struct Kind : DialogActionVariant {
    template <class T>
    requires IsAlternativeOf<T, DialogActionVariant>::value Kind(T a);  // NOLINT(google-explicit-constructor)
    Kind(const Kind&);
    Kind(Kind&&) noexcept;
    Kind& operator=(const Kind&);
    Kind& operator=(Kind&&) noexcept;
    ~Kind();
  };
  Kind kind;
  // Rename and the MCP, integrations and memory actions leave their dialog open.
  bool keeps_dialog_open() const;
};

// The action as the queue waits with it while a turn runs.
composer::queue::queued::Dialog queued_dialog(DialogAction action);

namespace picker_overlay {
// Enter in the model picker: the pick of a model without effort levels; for one with levels the
// effort picker takes the slot, the model picker kept behind it, and there is no pick yet.
std::optional<ModelChoice> confirm_model(ActivePicker& slot);
// Enter in the effort picker: the level with the model chosen behind it, else the one it was
// made for.
std::optional<ModelChoice> confirm_effort(const dialog::EffortDialog& dialog);
std::optional<dovek_tui::skills_picker::Skill> confirm_skill(const dovek_tui::skills_picker::SkillsPicker& picker);
std::optional<EarlierMessage> confirm_backtrack(const dialog::EarlierMessagePicker& picker,
                                                const std::vector<EarlierMessage>& messages);
}  // namespace picker_overlay

// Rows the open dialog asks for at `width`.
uint16_t dialog_height(const ActivePicker& dialog, uint16_t width);
// Draws the dialog into `area`; the status-line picker previews over `state`.
void render_overlay(const ActivePicker& dialog, const dovek_tui::custom_terminal::buffer::Rect& area,
                    dovek_tui::custom_terminal::buffer::Buffer& buffer,
                    const dovek_tui::status_line::StatusLineState& state);

}  // namespace dovek_chat::app::dialogs
