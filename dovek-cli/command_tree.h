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

  void build();

  CLI::App* group(CLI::App* parent, const std::string& name, const std::string& description);
  void add_root_options();
  void add_globals(CLI::App* a);
};

}  // namespace velmora
