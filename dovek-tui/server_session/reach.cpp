/*
 * Gives the place a session runs in a readable form and compares two such places, choosing by the
 * alternative the variant holds.
 */
#include "dovek-tui/server_session/reach.h"

#include "text/utf8.h"

namespace dovek_tui::server_session {

std::string Reach::display() const {
  if (const auto* d = std::get_if<Daemon>(&where)) return "Dovek daemon v" + d->version;
  if (const auto* d = std::get_if<Desktop>(&where))
    return "Desktop (" + dovek_text::lossy_utf8(d->folder.string()) + ")";
  return "this terminal only (" + std::get<Local>(where).reason + ")";
}

bool operator==(const Reach& a, const Reach& b) {
  // Once the kinds are known to match, std::get on `b` below cannot throw for a different
  // alternative.
  if (a.where.index() != b.where.index()) return false;
  if (const auto* d = std::get_if<Reach::Daemon>(&a.where))
    return d->version == std::get<Reach::Daemon>(b.where).version;
  // Comparing paths by component makes "/srv//x" equal to "/srv/x", which a comparison of the
  // strings would not.
  if (const auto* d = std::get_if<Reach::Desktop>(&a.where))
    return d->folder.compare(std::get<Reach::Desktop>(b.where).folder) == 0;
  return std::get<Reach::Local>(a.where).reason == std::get<Reach::Local>(b.where).reason;
}

}  // namespace dovek_tui::server_session
