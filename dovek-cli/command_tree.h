#pragma once

// The command tree as CLI11 objects. Private to this component: only its parsing sources
// include it, so the parser library stays out of every other header.

#include <CLI/CLI.hpp>
#include <set>
#include <string>

namespace velmora {

struct Tree {
  CLI::App root{"Velmora CLI", "velmora"};
  // Commands that print their help instead of running when no subcommand follows.
  std::set<const CLI::App*> needs_subcommand;

  // With `named`, the global options go only to the commands whose names it holds (the words of
  // the command line): no other command can be reached, and adding them everywhere is most of
  // the cost of a parse.
  void build(const std::set<std::string>* named = nullptr);

  CLI::App* group(CLI::App* parent, const std::string& name, const std::string& description);
  void add_root_options();
  void add_globals(CLI::App* a, const std::set<std::string>* named = nullptr);
};

}  // namespace velmora
