#pragma once

// A stack of scope names as shared links, innermost at hand: a rule opened inside another adds
// one link and copies nothing, so a piece deep in nested rules costs no more than a shallow one.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace dovek_tui::highlight {

struct ScopeLink;
using Scopes = std::shared_ptr<const ScopeLink>;

struct ScopeLink {
  std::string name;
  mutable Scopes outer;  // mutable only to be let go of without recursion
  size_t depth = 0;      // the number of scopes outside this one

  ScopeLink(std::string n, Scopes o, size_t d) : name(std::move(n)), outer(std::move(o)), depth(d) {}
  ScopeLink(const ScopeLink&) = delete;
  ScopeLink& operator=(const ScopeLink&) = delete;
  // A long chain that only this link held goes link by link, not as deep as it nests.
  ~ScopeLink() {
    Scopes o = std::move(outer);
    while (o && o.use_count() == 1) o = std::move(o->outer);
  }
};

inline Scopes push_scope(Scopes outer, std::string name) {
  const size_t depth = outer ? outer->depth + 1 : 0;
  return std::make_shared<const ScopeLink>(std::move(name), std::move(outer), depth);
}

// The names, outermost first.
inline std::vector<std::string> scope_names(const Scopes& scopes) {
  std::vector<std::string> out(scopes ? scopes->depth + 1 : 0);
  for (const ScopeLink* l = scopes.get(); l != nullptr; l = l->outer.get()) out[l->depth] = l->name;
  return out;
}

}  // namespace dovek_tui::highlight
