#pragma once

// What the chat shows over its composer and in place of it: the one menu dialog (a picker or a
// dialog), the "Implement this plan?" prompt and the full-screen transcript pager. Each slot holds
// at most one; opening replaces what it held. The hosts open, read and close them here; the shown
// view's own keys and drawing stay with the view.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-tui/pager.h"
#include "dovek-tui/plan_decision/overlay.h"

namespace dovek_chat::app::dialogs {

class Overlays {
 public:
  // The menu dialog: one of the pickers and dialogs.
  ActivePicker* dialog() { return dialog_ ? &*dialog_ : nullptr; }
  const ActivePicker* dialog() const { return dialog_ ? &*dialog_ : nullptr; }
  // The open dialog when it is a `T`.
  template <class T>
  T* dialog_as() {
    return dialog_ ? std::get_if<T>(&*dialog_) : nullptr;
  }
  template <class T>
  const T* dialog_as() const {
    return dialog_ ? std::get_if<T>(&*dialog_) : nullptr;
  }
  ActivePicker& open_dialog(ActivePicker dialog);
  void close_dialog();

  // The "Implement this plan?" prompt offered after a plan-mode turn.
  dovek_tui::plan_decision::overlay::PlanDecisionOverlay* plan_decision() {
    return plan_decision_ ? &*plan_decision_ : nullptr;
  }
  const dovek_tui::plan_decision::overlay::PlanDecisionOverlay* plan_decision() const {
    return plan_decision_ ? &*plan_decision_ : nullptr;
  }
  void open_plan_decision(std::string body) { plan_decision_.emplace(std::move(body)); }
  void close_plan_decision() { plan_decision_.reset(); }
  // The plan's text, the prompt closed; empty without a prompt.
  std::string take_plan_decision_body() {
    if (!plan_decision_) return {};
    auto body = std::move(*plan_decision_).into_body();
    plan_decision_.reset();
    return body;
  }

  // The transcript pager while it is shown.
  dovek_tui::pager::Pager* pager() { return pager_ ? &*pager_ : nullptr; }
  const dovek_tui::pager::Pager* pager() const { return pager_ ? &*pager_ : nullptr; }
  template <class... Args>
  dovek_tui::pager::Pager& open_pager(Args&&... args) {
    return pager_.emplace(std::forward<Args>(args)...);
  }
  void close_pager() { pager_.reset(); }

 private:
  std::optional<ActivePicker> dialog_;
  std::optional<dovek_tui::plan_decision::overlay::PlanDecisionOverlay> plan_decision_;
  std::optional<dovek_tui::pager::Pager> pager_;
};

}  // namespace dovek_chat::app::dialogs
