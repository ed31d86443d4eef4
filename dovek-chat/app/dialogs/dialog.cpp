/*
 * Carries a dialog from opening to result. ActivePicker is a variant holding whichever dialog is
 * open, dialog_height says how many rows it asks for, and render_overlay draws it. The confirm
 * functions in picker_overlay turn the selected row into a choice, and queued_dialog packs a
 * DialogAction for the composer's queue. Results and keys come back as an OverlayChange, which
 * apply hands to the dialog or pager concerned. The three variant wrappers build and move through
 * the built_once helpers, and their converting constructors are instantiated here, so a new
 * alternative needs a line here as well as a case in the visitors over its variant.
 */
#include "dovek-chat/app/dialogs/dialog.h"

#include <algorithm>

#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/overloaded.h"
#include "dovek-tui/overlay_render.h"

namespace dovek_chat::app::dialogs {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {
// Merges a set of lambdas into one callable by inheriting each one's call operator, so std::visit
// picks the lambda by the type of the alternative held. With no catch-all lambda in a set, an
// alternative that none of them accepts stops the build instead of being skipped at run time.
template <class... F>
struct DialogVisit : F... {
  using F::operator()...;
};
}  // namespace

// The constraint limits T to the variant's own alternatives. The base is first set up from kBlank
// and emplace then puts the dialog in, so the type held is exactly T, with no overload resolution
// among the alternatives as a plain converting construction would do.
template <class T>
requires IsAlternativeOf<T, ActivePickerVariant>::value ActivePicker::ActivePicker(T d)
    : ActivePickerVariant(built_once::kBlank<ActivePickerVariant>) {
  emplace<T>(std::move(d));
}
ActivePicker::ActivePicker(ActivePicker&& other) noexcept
    : ActivePickerVariant(built_once::kBlank<ActivePickerVariant>) {
  built_once::move<ActivePickerVariant>(*this, other);
}
ActivePicker& ActivePicker::operator=(ActivePicker&& other) noexcept {
  // The self check matters because the helper would otherwise get the same object as both source
  // and target.
  if (this != &other) built_once::move<ActivePickerVariant>(*this, other);
  return *this;
}
ActivePicker::~ActivePicker() = default;

// The constructor template's body is visible only in this file, so other files can link only
// against the types instantiated here. A type left out compiles where it is used and fails at link
// time; the count below stops the build as soon as the variant grows or shrinks.
template ActivePicker::ActivePicker(fork_picker::ForkPicker);
template ActivePicker::ActivePicker(dovek_tui::model_picker::ModelPicker);
template ActivePicker::ActivePicker(dialog::EffortDialog);
template ActivePicker::ActivePicker(dovek_tui::appearance_picker::AppearancePicker);
template ActivePicker::ActivePicker(dovek_tui::theme_picker::ThemePicker);
template ActivePicker::ActivePicker(status_line_picker::StatusLinePicker);
template ActivePicker::ActivePicker(dialog::BrowserSettings);
template ActivePicker::ActivePicker(dovek_tui::skills_picker::SkillsPicker);
template ActivePicker::ActivePicker(dialog::EarlierMessagePicker);
template ActivePicker::ActivePicker(dovek_tui::mcp_dialog::McpDialogState);
template ActivePicker::ActivePicker(dovek_tui::integrations_dialog::IntegrationsDialog);
template ActivePicker::ActivePicker(dovek_tui::memory_dialog::MemoryDialogState);
template ActivePicker::ActivePicker(dialog::FastMode);
template ActivePicker::ActivePicker(dialog::RemoteControl);
template ActivePicker::ActivePicker(rename_dialog::RenameDialog);
// A new dialog must be listed above too.
static_assert(std::variant_size_v<ActivePickerVariant> == 15);

template <class T>
requires IsAlternativeOf<T, DialogActionVariant>::value DialogAction::Kind::Kind(T a) { emplace<T>(std::move(a)); }
// The base starts as its value-initialised first alternative, so that alternative has to stay
// default-constructible. The move constructor relies on the same thing.
DialogAction::Kind::Kind(const Kind& other) : DialogActionVariant() {
  built_once::copy<DialogActionVariant>(*this, other);
}
DialogAction::Kind::Kind(Kind&& other) noexcept { built_once::move<DialogActionVariant>(*this, other); }
DialogAction::Kind& DialogAction::Kind::operator=(const Kind& other) {
  if (this != &other) {
    // The copy is made on the side first: if copying throws, this object still has its old value.
    // The move that follows is noexcept, so the assignment either happens whole or not at all.
    Kind copied(other);
    *this = std::move(copied);
  }
  return *this;
}
DialogAction::Kind& DialogAction::Kind::operator=(Kind&& other) noexcept {
  if (this != &other) built_once::move<DialogActionVariant>(*this, other);
  return *this;
}
DialogAction::Kind::~Kind() = default;

template DialogAction::Kind::Kind(fork_picker::Fork);
template DialogAction::Kind::Kind(dialog_action::SelectModel);
template DialogAction::Kind::Kind(dialog_action::Rename);
template DialogAction::Kind::Kind(dialog_action::Appearance);
template DialogAction::Kind::Kind(dialog_action::SyntaxTheme);
template DialogAction::Kind::Kind(dialog_action::SaveStatusLine);
template DialogAction::Kind::Kind(dialog_action::BrowserSetting);
template DialogAction::Kind::Kind(dialog_action::Skill);
template DialogAction::Kind::Kind(dialog_action::EditEarlierMessage);
template DialogAction::Kind::Kind(dialog_action::Mcp);
template DialogAction::Kind::Kind(dialog_action::Integrations);
template DialogAction::Kind::Kind(dialog_action::Memory);
template DialogAction::Kind::Kind(dialog_action::RemoteControl);
template DialogAction::Kind::Kind(dialog_action::FastMode);
// Tied to the list above: when the variant gains an alternative, add its instantiation, its case
// in queued_dialog and then raise this number.
static_assert(std::variant_size_v<DialogActionVariant> == 14);

// Replaces the dialog that was open, if there was one, so dialogs do not stack. The returned
// reference is good only until the next open_dialog or close_dialog.
ActivePicker& Overlays::open_dialog(ActivePicker dialog) { return dialog_.emplace(std::move(dialog)); }
void Overlays::close_dialog() { dialog_.reset(); }

// These four kinds have an answer that arrives later through apply: RenameFailed,
// McpActionFinished, IntegrationsFinished and MemoryActionFinished look for the dialog still open
// to show the result in. Closing it at once would leave them nothing to update. A kind added here
// needs some other way to get closed, as Renamed does for the rename dialog.
bool DialogAction::keeps_dialog_open() const {
  return std::holds_alternative<dialog_action::Rename>(kind) || std::holds_alternative<dialog_action::Mcp>(kind) ||
         std::holds_alternative<dialog_action::Integrations>(kind) ||
         std::holds_alternative<dialog_action::Memory>(kind);
}

// Builds a queue entry in two parts: a short outcome, with the kind and at times a text, and the
// whole action behind a shared pointer. Kinds that set no text or memory field leave those at
// their defaults.
composer::queue::queued::Dialog queued_dialog(DialogAction action) {
  using composer::queue::PickerKind;
  composer::queue::PickerOutcome o;
  std::visit(DialogVisit{
                 [&](const fork_picker::Fork&) { o.kind = PickerKind::Fork; },
                 [&](const dialog_action::SelectModel& a) {
                   o.kind = PickerKind::Model;
                   // Only the model goes into the text; the rest of the choice stays in the action
                   // itself.
                   o.text = a.choice.model;
                 },
                 [&](const dialog_action::Rename& a) {
                   o.kind = PickerKind::Rename;
                   o.text = a.title;
                 },
                 [&](const dialog_action::Appearance&) { o.kind = PickerKind::Appearance; },
                 [&](const dialog_action::SyntaxTheme& a) {
                   o.kind = PickerKind::SyntaxTheme;
                   o.text = a.name;
                 },
                 [&](const dialog_action::SaveStatusLine&) { o.kind = PickerKind::StatusLine; },
                 [&](const dialog_action::BrowserSetting&) { o.kind = PickerKind::BrowserSetting; },
                 [&](const dialog_action::Skill& a) {
                   o.kind = PickerKind::Skill;
                   o.text = a.skill.name;
                 },
                 [&](const dialog_action::EditEarlierMessage&) { o.kind = PickerKind::Backtrack; },
                 [&](const dialog_action::Mcp&) { o.kind = PickerKind::McpAction; },
                 [&](const dialog_action::Integrations&) { o.kind = PickerKind::IntegrationsAction; },
                 [&](const dialog_action::Memory& a) {
                   o.kind = PickerKind::MemoryAction;
                   // CopyPath and EditFile are the two outcomes told apart here. With another one,
                   // o.memory keeps its initial value and only the kind says that it was a memory
                   // action.
                   if (std::holds_alternative<dovek_tui::memory_dialog::outcome::CopyPath>(a.outcome))
                     o.memory = composer::queue::MemoryAction::CopyPath;
                   else if (std::holds_alternative<dovek_tui::memory_dialog::outcome::EditFile>(a.outcome))
                     o.memory = composer::queue::MemoryAction::Edit;
                 },
                 [&](const dialog_action::RemoteControl&) { o.kind = PickerKind::RemoteControl; },
                 [&](const dialog_action::FastMode&) { o.kind = PickerKind::FastMode; },
             },
             action.kind);
  // The action is moved only now, after the visit has read what it needs from it. Being shared and
  // const, it can be held by several copies of the entry without being cloned or changed.
  return {std::move(o), std::make_shared<const DialogAction>(std::move(action))};
}

namespace picker_overlay {

// Needs a slot that holds a ModelPicker, since std::get throws std::bad_variant_access otherwise.
// An empty result has two meanings: no model is selected and the slot is unchanged, or the model
// has effort levels to pick from and the slot now holds an EffortDialog. Only a model without an
// effort picker gives its choice straight away.
std::optional<ModelChoice> confirm_model(ActivePicker& slot) {
  auto& picker = std::get<dovek_tui::model_picker::ModelPicker>(slot);
  auto index = picker.selected_model();
  if (!index) return std::nullopt;
  const auto& entry = picker.catalogue()[*index];
  auto effort = dovek_tui::effort_picker::EffortPicker::for_model(entry, std::nullopt);
  if (!effort) return ModelChoice{entry.provider, entry.id, std::nullopt};
  // The picker lives inside slot, so it is moved into next before slot is overwritten; the
  // assignment destroys what picker and entry refer to, and neither may be used after it. Keeping
  // the picker behind the effort dialog lets confirm_effort read the provider and model from it.
  dialog::EffortDialog next{std::move(*effort), std::move(picker)};
  slot = std::move(next);
  return std::nullopt;
}

std::optional<ModelChoice> confirm_effort(const dialog::EffortDialog& d) {
  const auto& view = d.picker.view;
  // The selected row doubles as the index into levels, so the two have to stay in the same order.
  // With three levels, rows 0 to 2 give a choice and a selection of 3 gives none.
  if (view.items.empty() || view.selected >= d.picker.levels.size()) return std::nullopt;
  // This is the choice for an effort dialog with no model picker behind it: a fixed provider and
  // the model id the effort picker carries.
  ModelChoice choice{"velmora", d.picker.model_id, d.picker.levels[view.selected]};
  if (d.behind)
    if (auto index = d.behind->selected_model()) {
      // With a model picker behind, its catalogue entry decides both provider and model, and only
      // the effort level is kept from above. If the picker has no selected model, the choice built
      // above stands.
      const auto& entry = d.behind->catalogue()[*index];
      choice.provider = entry.provider;
      choice.model = entry.id;
    }
  return choice;
}

// Returns a copy, so the result outlives the picker. The bounds test also covers an empty list:
// selection 0 against size 0 gives no skill.
std::optional<dovek_tui::skills_picker::Skill> confirm_skill(const dovek_tui::skills_picker::SkillsPicker& picker) {
  if (picker.view.selected >= picker.skills.size()) return std::nullopt;
  return picker.skills[picker.view.selected];
}

// Rows carry no message of their own, so messages has to be in the order the picker's rows were
// built from.
std::optional<EarlierMessage> confirm_backtrack(const dialog::EarlierMessagePicker& picker,
                                                const std::vector<EarlierMessage>& messages) {
  // Both tests are needed: with no rows, selection 0 and two messages, the bounds test alone would
  // let messages[0] through.
  if (picker.view.items.empty() || picker.view.selected >= messages.size()) return std::nullopt;
  return messages[picker.view.selected];
}

}  // namespace picker_overlay

namespace {

// A list dialog asks for every row of its list (headers and gaps among them, one row when it is
// empty) with its inset above and below, and three rows more, for its box and its hint row, which
// every selection view shows: a screen too short for all of it gives it the rows it has, and the
// list scrolls to keep the selected row shown.
size_t list_height(const dovek_tui::selection_view::SelectionView& v) {
  // Counts laid-out rows rather than items, and takes at least one, so an empty list still gets a
  // row.
  const size_t rows = std::max<size_t>(dovek_tui::selection_view::row_layout(v.items, v.gap).size(), 1);
  // Five rows with an inset of 1 ask for 5 + 2 + 3 = 10 rows; an empty list with no inset asks for
  // 1 + 0 + 3 = 4.
  return rows + 2u * v.inset + 3;
}

// Clamps before narrowing, because a bare cast wraps: 70000 rows would become 4464 instead of
// 65535.
uint16_t saturated(size_t rows) { return static_cast<uint16_t>(std::min<size_t>(rows, 65535)); }

dovek_tui::overlay_render::ToggleDialog toggle_of(const dialog::FastMode& d) {
  std::optional<bool> value;
  // Here the selection is a row number, where row 1 means on and any other row off. With nothing
  // selected the value stays empty, which is distinct from off. RemoteControl already stores its
  // selection in the form ToggleDialog takes.
  if (d.selected) value = *d.selected == 1;
  return {d.title, d.body, value};
}

dovek_tui::overlay_render::ToggleDialog toggle_of(const dialog::RemoteControl& d) {
  return {"Remote control", d.body, d.selected};
}

uint16_t toggle_height(const std::string& body, uint16_t width) {
  return dovek_tui::overlay_render::toggle_dialog_height(body, width);
}

}  // namespace

// Gives the rows a dialog would like, not what it will get. Only the fork picker and the two
// toggles depend on width; the theme, MCP, memory and rename dialogs ask for a fixed number
// whatever they contain.
uint16_t dialog_height(const ActivePicker& dialog, uint16_t width) {
  return std::visit(
      DialogVisit{
          [&](const fork_picker::ForkPicker& p) {
            // The notice is laid out for this width, and render_overlay lays it out again for the
            // width of its area. The two must match, or the notice may take a different number of
            // lines than was asked for here. A list height of 9 with 2 notice lines asks for 11.
            return saturated(list_height(p.menu()) + fork_picker::fork_notice_lines(p, width).size());
          },
          [](const dovek_tui::model_picker::ModelPicker& p) { return saturated(list_height(p.view())); },
          [](const dialog::EffortDialog& d) { return saturated(list_height(d.picker.view)); },
          [](const dovek_tui::appearance_picker::AppearancePicker& p) { return saturated(list_height(p.view)); },
          [](const dovek_tui::theme_picker::ThemePicker&) -> uint16_t { return 18; },
          // Every line of its field list, with the header, filter, description, hints
          // and rules around it.
          [](const status_line_picker::StatusLinePicker& p) {
            // Twenty lines in the field list ask for 28 rows. The sum is made in size_t and
            // clamped before the cast, as saturated does.
            return static_cast<uint16_t>(
                std::min<size_t>(status_line_picker::render::available_list(p).size() + 8, 65535));
          },
          [](const dialog::BrowserSettings& d) { return saturated(list_height(d.view)); },
          [](const dovek_tui::skills_picker::SkillsPicker& p) { return saturated(list_height(p.view)); },
          [](const dialog::EarlierMessagePicker& p) { return saturated(list_height(p.view)); },
          [](const dovek_tui::mcp_dialog::McpDialogState&) -> uint16_t { return 16; },
          [](const dovek_tui::integrations_dialog::IntegrationsDialog& d) {
            // Its list as a list dialog lays it out, and the six rows of the selected
            // entry's description and the notice below it.
            return saturated(list_height(d.selection()) + 6);
          },
          [](const dovek_tui::memory_dialog::MemoryDialogState&) -> uint16_t { return 16; },
          [&](const dialog::FastMode& d) { return toggle_height(d.body, width); },
          [&](const dialog::RemoteControl& d) { return toggle_height(d.body, width); },
          [](const rename_dialog::RenameDialog&) -> uint16_t { return 6; },
      },
      dialog);
}

// Draws the open dialog into area without changing it. Its cases mirror those of dialog_height, so
// a change to how many rows a dialog draws usually needs a matching change there. Only the status
// line picker uses state.
void render_overlay(const ActivePicker& dialog, const buf::Rect& area, buf::Buffer& buffer,
                    const dovek_tui::status_line::StatusLineState& state) {
  std::visit(DialogVisit{
                 [&](const fork_picker::ForkPicker& p) {
                   dovek_tui::overlay_render::render_fork_picker(
                       area, buffer, fork_picker::fork_notice_lines(p, area.width), p.menu());
                 },
                 [&](const dovek_tui::model_picker::ModelPicker& p) { p.render(area, buffer); },
                 [&](const dialog::EffortDialog& d) { d.picker.view.render(area, buffer); },
                 [&](const dovek_tui::appearance_picker::AppearancePicker& p) { p.view.render(area, buffer); },
                 [&](const dovek_tui::theme_picker::ThemePicker& p) { p.render(area, buffer); },
                 [&](const status_line_picker::StatusLinePicker& p) {
                   status_line_picker::render_picker(area, buffer, p, state);
                 },
                 [&](const dialog::BrowserSettings& d) { d.view.render(area, buffer); },
                 [&](const dovek_tui::skills_picker::SkillsPicker& p) { p.view.render(area, buffer); },
                 [&](const dialog::EarlierMessagePicker& p) { p.view.render(area, buffer); },
                 [&](const dovek_tui::mcp_dialog::McpDialogState& d) { d.render(area, buffer); },
                 [&](const dovek_tui::integrations_dialog::IntegrationsDialog& d) { d.render(area, buffer); },
                 [&](const dovek_tui::memory_dialog::MemoryDialogState& d) { d.render(area, buffer); },
                 [&](const dialog::FastMode& d) {
                   dovek_tui::overlay_render::render_toggle_dialog(area, buffer, toggle_of(d));
                 },
                 [&](const dialog::RemoteControl& d) {
                   dovek_tui::overlay_render::render_toggle_dialog(area, buffer, toggle_of(d));
                 },
                 [&](const rename_dialog::RenameDialog& d) {
                   std::optional<std::string_view> message;
                   // The view points into the dialog's own error string, which stays alive through
                   // the call. With no error, message stays empty rather than becoming an empty
                   // text.
                   if (d.error) message = *d.error;
                   dovek_tui::overlay_render::render_rename_dialog(area, buffer, d.composer.buffer(),
                                                                   d.composer.cursor(), message);
                 },
             },
             dialog);
}

// Built the same way as ActivePicker: blank base first, then emplace of exactly T.
template <class T>
requires IsAlternativeOf<T, OverlayChangeVariant>::value OverlayChange::OverlayChange(T c)
    : OverlayChangeVariant(built_once::kBlank<OverlayChangeVariant>) {
  emplace<T>(std::move(c));
}
OverlayChange::OverlayChange(OverlayChange&& other) noexcept
    : OverlayChangeVariant(built_once::kBlank<OverlayChangeVariant>) {
  built_once::move<OverlayChangeVariant>(*this, other);
}
OverlayChange& OverlayChange::operator=(OverlayChange&& other) noexcept {
  if (this != &other) built_once::move<OverlayChangeVariant>(*this, other);
  return *this;
}
OverlayChange::~OverlayChange() = default;
// One line per kind: a kind without one is a link error where it is sent.
template OverlayChange::OverlayChange(change::Opened);
template OverlayChange::OverlayChange(change::PagerOpened);
template OverlayChange::OverlayChange(change::PagerKey);
template OverlayChange::OverlayChange(change::PagerFitted);
template OverlayChange::OverlayChange(change::PagerClosed);
template OverlayChange::OverlayChange(change::McpActionUpdated);
template OverlayChange::OverlayChange(change::McpActionFinished);
template OverlayChange::OverlayChange(change::McpActionKey);
template OverlayChange::OverlayChange(change::IntegrationsFinished);
template OverlayChange::OverlayChange(change::IntegrationsKey);
template OverlayChange::OverlayChange(change::MemoryActionFinished);
template OverlayChange::OverlayChange(change::MemoryRefreshed);
template OverlayChange::OverlayChange(change::RenameFailed);
template OverlayChange::OverlayChange(change::Renamed);
static_assert(std::variant_size_v<OverlayChangeVariant> == 14);

// The overlays' changes, declared in overlay_change.h.
bool apply(Overlays& overlays, OverlayChange change) {
  using dovek_tui::integrations_dialog::IntegrationsDialog;
  using dovek_tui::mcp_dialog::McpDialogState;
  // The change is owned here, so the cases take it by non-const reference and move its contents
  // out. Only the three key changes can return true: for the pager, when it is gone or its
  // handle_key says so; for the others, as their cases show. The parameter named change does not
  // hide the namespace, since a name before :: is looked up among namespaces and types only.
  return std::visit(
      Overloaded{
          [&](change::Opened& c) {
            overlays.open_dialog(std::move(c.dialog));
            return false;
          },
          [&](change::PagerOpened& c) {
            overlays.open_pager(std::move(c.lines), std::move(c.anchors), std::move(c.footer), std::move(c.label));
            // Has to come after open_pager, which is what gives pager() a pager to return.
            overlays.pager()->set_replacements(std::move(c.replacements));
            return false;
          },
          [&](change::PagerKey& c) { return !overlays.pager() || overlays.pager()->handle_key(c.key); },
          [&](change::PagerFitted& c) {
            // A fit that arrives once the pager is closed is dropped.
            if (auto* pager = overlays.pager()) pager->fit(c.area);
            return false;
          },
          [&](change::PagerClosed&) {
            overlays.close_pager();
            return false;
          },
          [&](change::McpActionUpdated& c) {
            // The dialog may have been closed or replaced while the action ran, so an update that
            // finds no MCP dialog is dropped. The finished and refreshed changes below follow the
            // same rule.
            if (auto* d = overlays.dialog_as<McpDialogState>()) d->update_action(c.update);
            return false;
          },
          [&](change::McpActionFinished& c) {
            if (auto* d = overlays.dialog_as<McpDialogState>()) d->finish_action(std::move(c.result));
            return false;
          },
          [&](change::McpActionKey& c) {
            auto* mcp = overlays.dialog_as<McpDialogState>();
            // A dialog that is gone answers true, as a missing pager does, so whoever sends the
            // keys does not go on waiting for it. IntegrationsKey differs: it answers false in
            // that case.
            if (!mcp) return true;
            // A request the dialog makes meanwhile is dropped: one action runs at a time.
            auto answer = mcp->handle_key(c.key);
            if (std::holds_alternative<dovek_tui::mcp_dialog::outcome::Close>(answer)) {
              // This destroys the dialog mcp points to, so the pointer must not be used
              // afterwards; answer is a separate value.
              overlays.close_dialog();
              return true;
            }
            // Leaving authentication returns true with the dialog still open. Other outcomes
            // return false.
            return std::holds_alternative<dovek_tui::mcp_dialog::outcome::LeftAuthentication>(answer);
          },
          [&](change::IntegrationsFinished& c) {
            if (auto* d = overlays.dialog_as<IntegrationsDialog>()) d->finish(std::move(c.result));
            return false;
          },
          [&](change::MemoryActionFinished& c) {
            if (auto* d = overlays.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>())
              d->finish_action(std::move(c.result));
            return false;
          },
          [&](change::MemoryRefreshed& c) {
            if (auto* d = overlays.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>())
              d->refresh(std::move(c.data));
            return false;
          },
          [&](change::RenameFailed& c) {
            // The dialog stays open with the name as typed, and render_overlay passes the error on
            // at the next draw.
            if (auto* dialog = overlays.dialog_as<rename_dialog::RenameDialog>()) dialog->error = std::move(c.error);
            return false;
          },
          [&](change::Renamed&) {
            // Closes only a rename dialog: if the user has opened something else since, that one
            // must stay.
            if (overlays.dialog_as<rename_dialog::RenameDialog>()) overlays.close_dialog();
            return false;
          },
          [&](change::IntegrationsKey& c) {
            auto* d = overlays.dialog_as<IntegrationsDialog>();
            // The test itself delivers the key, and the order of its parts keeps a null d from
            // being used. Outcomes other than Close are discarded and return false, with the
            // dialog left open.
            if (!d || !std::holds_alternative<dovek_tui::integrations_dialog::outcome::Close>(d->handle_key(c.key)))
              return false;
            overlays.close_dialog();
            return true;
          },
      },
      change);
}

}  // namespace dovek_chat::app::dialogs
