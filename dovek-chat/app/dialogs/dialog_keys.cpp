/*
 * Turns one key press into a change of the open dialog and an answer for its caller: stay open,
 * close, or hand over an action. key() visits the dialog in the slot; its branch either works on
 * the dialog's fields through the small helpers here or calls the dialog's own handle_key and
 * translates the outcome. Enter in the pickers goes through the picker_overlay confirm functions,
 * which may yield no pick, and then the dialog stays. The plan offer takes a separate path:
 * plan_offer_key reads it from the overlays and puts the result into the composer's queue or
 * buffer instead of returning an answer.
 */
#include "dovek-chat/app/dialogs/dialog_keys.h"

#include <algorithm>

#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/overloaded.h"
#include "log/log.h"
#include "session-store/overlay.h"
#include "text/utf8.h"

namespace dovek_chat::app::dialogs::dialog_keys {

namespace input = dovek_tui::custom_terminal::input;
namespace mods = input::mods;
using input::KeyCode;

namespace {

// `c` must be a lowercase ASCII letter: subtracting 32 gives its capital, so U'p' (112) also
// matches U'P' (80). Other modifiers held along with Ctrl do not matter.
bool ctrl_key(const input::Key& k, char32_t c) {
  return (k.modifiers & mods::kCtrl) && k.code == KeyCode::Char && (k.ch == c || k.ch == c - 32);
}
bool is_esc(const input::Key& k) { return k.code == KeyCode::Esc; }
bool is_tab(const input::Key& k) { return k.code == KeyCode::Tab; }
// Shift-Tab can arrive as its own key code or as Tab with the Shift modifier. is_tab is also true
// for the second form, so callers that care about direction must ask this one.
bool is_back_tab(const input::Key& k) {
  return k.code == KeyCode::BackTab || (k.code == KeyCode::Tab && (k.modifiers & mods::kShift));
}

DialogAction act(DialogAction::Kind kind) { return DialogAction{std::move(kind)}; }

// Up, Down and the number shortcuts of a list menu; true when the key moved the selection.
bool list_move(dovek_tui::selection_view::SelectionView& v, const input::Key& key) {
  // The selection stops at both ends instead of wrapping. True means the list has consumed the
  // key, even when the selection was already at the end and stays put.
  if (key.code == KeyCode::Up) {
    if (v.selected > 0) --v.selected;
    return true;
  }
  if (key.code == KeyCode::Down) {
    // Adding to `selected` rather than subtracting from the size keeps an empty list right: size()
    // - 1 would wrap to a huge number.
    if (v.selected + 1 < v.items.size()) ++v.selected;
    return true;
  }
  // A digit only moves the selection, and Enter still has to confirm it. With five items, 3
  // selects index 2, while 0 and 9 change nothing but are still consumed.
  if (key.code == KeyCode::Char && key.modifiers == 0 && key.ch >= U'0' && key.ch <= U'9') {
    const size_t n = key.ch - U'0';
    if (v.numbered && n >= 1 && n <= v.items.size()) v.selected = n - 1;
    return true;
  }
  return false;
}

// The two-choice dialogs' Tab and Shift-Tab: with no choice yet Tab takes the second, Shift-Tab
// the first; otherwise both flip.
template <class T>
void toggle_choice(std::optional<T>& selected, const input::Key& key, T first, T second) {
  if (!selected) selected = is_back_tab(key) ? first : second;
  else selected = *selected == first ? second : first;
}

// The status-line picker's keys.
Answer status_line_key(dialogs::status_line_picker::StatusLinePicker& p, const input::Key& key) {
  namespace slp = dovek_chat::app::dialogs::status_line_picker;
  using Row = std::optional<std::vector<dovek_tui::status_line::StatusLineItem>>;
  // Returns a reference to the optional itself, so that the caller can fill and reorder the row
  // inside p.edited.
  auto row_of = [&](slp::EditedRow r) -> Row& {
    return r == slp::EditedRow::First ? p.edited.items : p.edited.secondary_items;
  };
  if (is_esc(key) || ctrl_key(key, U'c')) return Close{};
  if (ctrl_key(key, U'p')) {
    p.edited.use_theme_colors = !p.edited.use_theme_colors;
    return Stay{};
  }
  // With two rows, forward and backward come to the same thing, so both keys just switch. The
  // query belongs to the row being left and is cleared before the matches are rebuilt.
  if (is_tab(key) || key.code == KeyCode::BackTab) {
    p.row = p.row == slp::EditedRow::First ? slp::EditedRow::Second : slp::EditedRow::First;
    p.query.clear();
    slp::apply_filter(p, std::nullopt);
    return Stay{};
  }
  if (key.code == KeyCode::Up || key.code == KeyCode::Down) {
    // This check has to come first: with no matches, n - 1 would wrap around and % n would divide
    // by zero.
    if (p.matches.empty()) return Stay{};
    const size_t n = p.matches.size();
    // The cursor wraps here, unlike in list_move. With three matches, Up from 0 goes to 2 and Down
    // from 2 goes to 0.
    p.cursor = key.code == KeyCode::Up ? (p.cursor == 0 ? n - 1 : p.cursor - 1) : (p.cursor + 1) % n;
    return Stay{};
  }
  if (key.code == KeyCode::Left || key.code == KeyCode::Right) {
    auto field = p.current();
    if (!field) return Stay{};
    auto& row = row_of(p.row);
    if (!row) row.emplace();
    auto it = std::find(row->begin(), row->end(), *field);
    // An item can be among the matches without being in the edited row; it then has no position to
    // move from.
    if (it == row->end()) return Stay{};
    // Swaps the item with its neighbour: in A B C, Right on B gives A C B. The end checks come
    // before it - 1 or it + 1 is used, and an item already at the edge leaves the row and the
    // matches alone.
    if (key.code == KeyCode::Left && it != row->begin()) std::iter_swap(it, it - 1);
    else if (key.code == KeyCode::Right && it + 1 != row->end()) std::iter_swap(it, it + 1);
    else return Stay{};
    slp::apply_filter(p, field);
    return Stay{};
  }
  // Has to stand before the typed-text branch below, which would otherwise add the space to the
  // query. Typing therefore never puts a space into the query.
  if (key.code == KeyCode::Char && key.ch == U' ' && !(key.modifiers & (mods::kCtrl | mods::kAlt))) {
    slp::toggle(p);
    return Stay{};
  }
  if (key.code == KeyCode::Backspace) {
    if (!p.query.empty()) {
      // Removes a whole UTF-8 character, not one byte. For "aé", three bytes long, size() - 1 is
      // 2, inside the é; the boundary before it is 1, so "a" remains. The empty check above keeps
      // size() - 1 from wrapping.
      p.query.erase(dovek_text::floor_char_boundary(p.query, p.query.size() - 1));
      slp::apply_filter(p, std::nullopt);
    }
    return Stay{};
  }
  if (key.code == KeyCode::Enter)
    return act(dialog_action::SaveStatusLine{{p.edited.items, p.edited.secondary_items, p.edited.use_theme_colors}});
  if (key.code == KeyCode::Char && !(key.modifiers & (mods::kCtrl | mods::kAlt))) {
    dovek_text::append_utf8(p.query, key.ch);
    slp::apply_filter(p, std::nullopt);
  }
  return Stay{};
}

// The decisions of the offer, by its option's kind.
enum Decision : uint8_t { kDecideImplement = 0, kDecideRevise = 1, kDecideClearAndImplement = 2, kDecideStay = 3 };

// True for an empty text as well as for one of whitespace alone.
bool blank_plan(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

// `cancel` serves the branches that have no key handling of their own; dialogs with a handle_key
// get Esc and Ctrl-C passed to them and report closing through their outcome. Two branches can
// replace the content of `slot` during the visit, after which their reference to the old dialog
// must not be used.
Answer key(ActivePicker& slot, const std::vector<EarlierMessage>& earlier, const input::Key& key) {
  const bool cancel = is_esc(key) || ctrl_key(key, U'c');
  return std::visit(
      Overloaded{
          [&](dialogs::fork_picker::ForkPicker& p) -> Answer {
            auto r = p.handle_key(key);
            if (std::holds_alternative<dialogs::fork_picker::Closed>(r)) return Close{};
            if (auto* f = std::get_if<dialogs::fork_picker::Fork>(&r)) return act(std::move(*f));
            return Stay{};
          },
          [&](dovek_tui::model_picker::ModelPicker& p) -> Answer {
            if (cancel) return Close{};
            // The search gets the key before the list does, so a digit it accepts is not taken as
            // a row shortcut.
            if (p.handle_search_key(key)) return Stay{};
            if (list_move(p.view(), key)) return Stay{};
            // confirm_model takes the whole slot, not `p`, because it may put the effort picker
            // there. It then returns no choice and the answer is Stay, which keeps the new picker
            // open.
            if (key.code == KeyCode::Enter)
              if (auto choice = dialogs::picker_overlay::confirm_model(slot))
                return act(dialogs::dialog_action::SelectModel{*choice});
            return Stay{};
          },
          [&](dialogs::dialog::EffortDialog& d) -> Answer {
            // Ctrl-C closes outright even when a model picker waits behind, while Esc goes back
            // one step. That is why `cancel` is not used here.
            if (ctrl_key(key, U'c')) return Close{};
            if (is_esc(key)) {
              if (!d.behind) return Close{};
              // The waiting picker is moved to a local first, since assigning to `slot` destroys
              // `d` and everything it holds. Nothing may touch `d` after that.
              auto back = std::move(*d.behind);
              slot = std::move(back);
              return Stay{};
            }
            if (list_move(d.picker.view, key)) return Stay{};
            if (key.code == KeyCode::Enter)
              if (auto choice = dialogs::picker_overlay::confirm_effort(d))
                return act(dialogs::dialog_action::SelectModel{*choice});
            return Stay{};
          },
          [&](dovek_tui::appearance_picker::AppearancePicker& p) -> Answer {
            if (cancel) return Close{};
            if (list_move(p.view, key)) return Stay{};
            // The selected row is an index into `values`, so the range check guards the lookup;
            // without a matching value Enter does nothing.
            if (key.code == KeyCode::Enter && p.view.selected < p.values.size())
              return act(dialogs::dialog_action::Appearance{p.values[p.view.selected]});
            return Stay{};
          },
          [&](dovek_tui::theme_picker::ThemePicker& p) -> Answer {
            auto r = p.handle_key(key);
            if (std::holds_alternative<dovek_tui::theme_picker::Cancelled>(r)) return Close{};
            if (auto* c = std::get_if<dovek_tui::theme_picker::Chosen>(&r))
              return act(dialogs::dialog_action::SyntaxTheme{c->name});
            return Stay{};
          },
          [&](dialogs::status_line_picker::StatusLinePicker& p) -> Answer { return status_line_key(p, key); },
          [&](dialogs::dialog::BrowserSettings& d) -> Answer {
            if (cancel) return Close{};
            if (list_move(d.view, key)) return Stay{};
            // The order matters: the index is checked before the lookup, and the lookup must find
            // a value before it is dereferenced. Enter on a row without one leaves the dialog
            // open.
            if (key.code == KeyCode::Enter && d.view.selected < d.values.size() && d.values[d.view.selected])
              return act(dialogs::dialog_action::BrowserSetting{*d.values[d.view.selected]});
            return Stay{};
          },
          [&](dovek_tui::skills_picker::SkillsPicker& p) -> Answer {
            if (cancel) return Close{};
            if (list_move(p.view, key)) return Stay{};
            if (key.code == KeyCode::Enter)
              if (auto s = dialogs::picker_overlay::confirm_skill(p))
                return act(dialogs::dialog_action::Skill{std::move(*s)});
            return Stay{};
          },
          [&](dialogs::dialog::EarlierMessagePicker& p) -> Answer {
            if (cancel) return Close{};
            if (list_move(p.view, key)) return Stay{};
            // The picker holds only its list view, so the messages themselves are passed in to
            // turn the selected row into one of them.
            if (key.code == KeyCode::Enter)
              if (auto m = dialogs::picker_overlay::confirm_backtrack(p, earlier))
                return act(dialogs::dialog_action::EditEarlierMessage{std::move(*m)});
            return Stay{};
          },
          [&](dovek_tui::mcp_dialog::McpDialogState& d) -> Answer {
            auto r = d.handle_key(key);
            if (std::holds_alternative<dovek_tui::mcp_dialog::outcome::Close>(r)) return Close{};
            if (auto* run = std::get_if<dovek_tui::mcp_dialog::outcome::Run>(&r))
              return act(dialogs::dialog_action::Mcp{run->request});
            return Stay{};
          },
          [&](dovek_tui::integrations_dialog::IntegrationsDialog& d) -> Answer {
            auto r = d.handle_key(key);
            if (std::holds_alternative<dovek_tui::integrations_dialog::outcome::Close>(r)) return Close{};
            if (auto* run = std::get_if<dovek_tui::integrations_dialog::outcome::Run>(&r))
              return act(dialogs::dialog_action::Integrations{run->action});
            return Stay{};
          },
          [&](dovek_tui::memory_dialog::MemoryDialogState& d) -> Answer {
            auto r = d.handle_key(key);
            if (std::holds_alternative<dovek_tui::memory_dialog::outcome::Close>(r)) return Close{};
            // Close and Nothing must be gone by this point, because the whole outcome is moved
            // into the action whatever it holds.
            if (std::holds_alternative<dovek_tui::memory_dialog::outcome::Nothing>(r)) return Stay{};
            return act(dialogs::dialog_action::Memory{std::move(r)});
          },
          [&](dialogs::dialog::FastMode& d) -> Answer {
            if (cancel) return Close{};
            if (is_tab(key) || is_back_tab(key)) {
              // From no choice, Tab picks 1 (fast) and Shift-Tab picks 0 (standard); after that
              // either key flips between them.
              toggle_choice<size_t>(d.selected, key, 0, 1);
              return Stay{};
            }
            if (key.code == KeyCode::Enter) {
              // Enter before a choice closes without an action, so the speed is not touched.
              if (!d.selected) return Close{};
              return act(dialogs::dialog_action::FastMode{*d.selected == 0 ? dovek_protocol::v1::Speed::Standard
                                                                           : d.fast_speed});
            }
            return Stay{};
          },
          [&](dialogs::dialog::RemoteControl& d) -> Answer {
            if (cancel) return Close{};
            if (is_tab(key) || is_back_tab(key)) {
              toggle_choice<bool>(d.selected, key, false, true);
              return Stay{};
            }
            if (key.code == KeyCode::Enter) {
              // Choosing the state that already holds is no change: with `current` true and
              // `selected` true, Enter just closes.
              if (!d.selected || *d.selected == d.current) return Close{};
              return act(dialogs::dialog_action::RemoteControl{*d.selected});
            }
            return Stay{};
          },
          [&](dialogs::rename_dialog::RenameDialog& d) -> Answer {
            if (cancel) return Close{};
            // The title is one line: the composer's line-break keys (Enter with Shift or Alt,
            // Ctrl-J) submit it too.
            if (key.code == KeyCode::Enter || ctrl_key(key, U'j')) {
              // A refused title keeps the dialog open with the error set and the typed text still
              // in the composer.
              if (auto title = dovek_session_store::overlay::normalize_title(d.composer.buffer()))
                return act(dialogs::dialog_action::Rename{std::move(*title), d.session_id});
              d.error = std::string(dialogs::rename_dialog::kInvalidTitle);
              return Stay{};
            }
            (void)d.composer.handle_key(key);
            // The error is about the last submitted title, so the next key handed to the composer
            // clears it, even one that leaves the text as it was.
            d.error.reset();
            return Stay{};
          },
      },
      slot);
}

// Does nothing when no offer is open. Outcomes other than Close and Decide leave the offer as it
// is.
void plan_offer_key(Overlays& overlays, composer::InputArea& input, const input::Key& key) {
  if (!overlays.plan_decision()) return;
  using K = dovek_tui::plan_decision::overlay::KeyOutcome::Kind;
  auto outcome = overlays.plan_decision()->handle_key(key);
  if (outcome.kind == K::Close) {
    overlays.close_plan_decision();
    return;
  }
  if (outcome.kind != K::Decide) return;
  // Taken ahead of the switch, so for each decision, although only the one that clears the context
  // passes the text on.
  auto body = overlays.take_plan_decision_body();
  switch (outcome.decision) {
    case kDecideImplement:
      // The offer made at a turn's end does not send the plan along: the model has it already.
      input.queue().push_back(composer::queue::queued::PlanDecision{.body = {}, .clear_context = false});
      break;
    case kDecideRevise:
      // The opening words are filled in only when the composer is empty, so a draft the user has
      // begun is not overwritten.
      if (input.composer().buffer().empty()) input.composer().set_buffer(std::string(kReviseStart));
      break;
    case kDecideClearAndImplement:
      // A blank plan is logged but still queued. The size is read here because the body is moved
      // away below; a body of three newlines logs 3.
      if (blank_plan(body)) {
        const std::string bytes = std::to_string(body.size());
        dovek_log::warn("dovek_tui::app::plan_decision_host",
                        "ClearAndImplement dispatched with empty plan body \u2014 install gate should have blocked "
                        "this; submitting bare prefix",
                        {{"bytes", bytes}});
      }
      input.queue().push_back(composer::queue::queued::PlanDecision{.body = std::move(body), .clear_context = true});
      break;
    // Staying queues nothing and leaves the composer's text alone.
    default:
      break;
  }
}

}  // namespace dovek_chat::app::dialogs::dialog_keys
