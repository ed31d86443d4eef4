/*
 * Turns a project error into one sentence by visiting its variant: some kinds carry their text,
 * the others have a fixed one.
 */
#include "dovek-app-server/projects/error.h"

namespace dovek_app_server::projects {

std::string ProjectError::to_string() const {
  // There is no catch-all overload, so a kind added to the variant does not compile until it has a
  // sentence here.
  struct Text {
    std::string operator()(const Invalid& e) const { return e.text; }
    std::string operator()(const Missing&) const { return "That project no longer exists"; }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Workspace& e) const { return e.error.to_string(); }
    // The I/O error is left out of the sentence; a caller that needs the cause takes it from the
    // variant.
    std::string operator()(const Storage&) const { return "This machine's projects could not be saved"; }
    std::string operator()(const Read&) const { return "This machine's saved projects could not be read"; }
  };
  return std::visit(Text{}, v_);
}

}  // namespace dovek_app_server::projects
