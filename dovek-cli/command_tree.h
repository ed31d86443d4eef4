#pragma once

// The command tree as CLI11 objects. Private to this component: only its parsing sources
// include it, so the parser library stays out of every other header.

#include <CLI/CLI.hpp>
#include <set>
#include <string>

namespace velmora {

struct Tree {
  // Out of line: the parser's constructors and destructors compile in the tree's source only.
  Tree();
  ~Tree();

  CLI::App root{"Velmora CLI", "velmora"};
  // Commands that print their help instead of running when no subcommand follows.
  std::set<const CLI::App*> needs_subcommand;
  // The names a tree of only the named top-level commands is built for; none for the whole tree.
  const std::set<std::string>* reach = nullptr;

  // With `named`, the global options go only to the commands whose names it holds (the words of
  // the command line): no other command can be reached, and adding them everywhere is most of
  // the cost of a parse. With `only_named` too, the top-level commands it does not name are left
  // out: such a tree parses a line that succeeds exactly as the whole tree does, but its help
  // texts and messages would miss those commands.
  void build(const std::set<std::string>* named = nullptr, bool only_named = false);
  // Whether the top-level command `name` belongs in the tree being built.
  bool wants(const char* name) const;

  CLI::App* group(CLI::App* parent, const char* name, const char* description);
  void add_root_options();
  void add_globals(CLI::App* a, const std::set<std::string>* named = nullptr);
};

}  // namespace velmora
